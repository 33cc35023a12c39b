// A listener at a service socket that misbehaves on purpose, for the client's tests:
//   zelkor_kvib_test_listener SOCKET silent        accepts and never answers
//   zelkor_kvib_test_listener SOCKET close         accepts and closes at once
//   zelkor_kvib_test_listener SOCKET stalled       never accepts; its backlog holds one connection
//   zelkor_kvib_test_listener SOCKET empty         answers each request with an empty packet
//   zelkor_kvib_test_listener SOCKET reply TEXT    answers each request with TEXT as one packet
//   zelkor_kvib_test_listener SOCKET largest       answers {"json":"aaa…"} as large as one packet goes
// The socket appears at SOCKET only once it listens. Each request read is reported on standard
// output ("received N"), and "largest" reports the size it sent ("sent N"). Runs until killed.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  return 1;
}

// As much as the kernel lets a root process put in one packet.
void raise_send_buffer(int fd) {
  const int size = INT_MAX / 2;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
}

std::string packet_of(std::size_t size) {
  const std::string head = "{\"json\":\"", tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// The largest packet this kind of socket carries, found on a pair of its own.
std::size_t largest_packet() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return 0;
  raise_send_buffer(pair[0]);
  std::size_t low = 64, high = 64u << 20;  // low fits, high does not
  while (high - low > 1) {
    const std::size_t mid = low + (high - low) / 2;
    const std::string p = packet_of(mid);
    if (::send(pair[0], p.data(), p.size(), MSG_DONTWAIT) >= 0) {
      low = mid;
      std::vector<char> sink(mid);
      (void)::recv(pair[1], sink.data(), sink.size(), 0);
    } else {
      high = mid;
    }
  }
  ::close(pair[0]);
  ::close(pair[1]);
  return low;
}

bool receive(int fd) {
  const ssize_t size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
  if (size <= 0) return false;
  std::vector<char> buf(static_cast<std::size_t>(size));
  if (::recv(fd, buf.data(), buf.size(), 0) < 0) return false;
  std::printf("received %zd\n", size);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string path = argv[1];
  const std::string_view mode = argv[2];
  std::string reply;
  if (mode == "reply" && argc > 3) reply = argv[3];
  if (mode == "largest") {
    reply = packet_of(largest_packet());
    std::printf("sent %zu\n", reply.size());
    std::fflush(stdout);
  }

  const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (listener < 0) return fail("socket");
  const std::string bound = path + ".binding";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, bound.c_str(), sizeof addr.sun_path - 1);
  ::unlink(bound.c_str());
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  if (::listen(listener, mode == "stalled" ? 0 : 16) != 0) return fail("listen");
  if (::rename(bound.c_str(), path.c_str()) != 0) return fail("rename");
  if (mode == "stalled")
    for (;;) ::pause();

  std::vector<pollfd> fds{{listener, POLLIN, 0}};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    for (std::size_t i = fds.size(); i-- > 1;) {
      if (!fds[i].revents) continue;
      if (!receive(fds[i].fd)) {
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      if (mode == "empty") ::send(fds[i].fd, "", 0, MSG_NOSIGNAL);
      if (mode == "reply" || mode == "largest") {
        raise_send_buffer(fds[i].fd);
        if (::send(fds[i].fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) fail("send");
      }
    }
    if (fds[0].revents & POLLIN) {
      const int connection = ::accept(listener, nullptr, nullptr);
      if (connection < 0) continue;
      if (mode == "close")
        ::close(connection);
      else
        fds.push_back({connection, mode == "silent" ? short(0) : short(POLLIN), 0});
    }
  }
}
