// A client of the helper's service socket, for the tests. Usage:
//   zelkor_kvib_test_peer SOCKET STEP...
// with the steps, in order: "send:TEXT" sends TEXT as one packet; "recv" waits up to 20 s for
// one packet and prints it; "quiet:MS" waits MS milliseconds and prints the packet that came, or
// "<nothing>". A connection closed by the helper prints "<closed>"; each output is one line.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// The packet that arrives within `ms`, "<closed>" or "<nothing>".
std::string wait_packet(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return "<nothing>";
  char buf[65536];
  const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
  if (got <= 0) return "<closed>";
  return std::string(buf, static_cast<std::size_t>(got));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 3;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string_view step = argv[i];
    if (step.starts_with("send:")) {
      const auto text = step.substr(5);
      // A helper that has already closed a refused peer makes this fail; the next "recv" says so.
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    } else if (step == "recv") {
      std::puts(wait_packet(fd, 20000).c_str());
    } else if (step.starts_with("quiet:")) {
      std::puts(wait_packet(fd, std::atoi(argv[i] + 6)).c_str());
    }
    std::fflush(stdout);
  }
  ::close(fd);
  return 0;
}
