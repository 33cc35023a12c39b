// A client of the helper's service socket, for the tests. Usage:
//   zelkor_kvib_test_peer SOCKET STEP...
// with the steps, in order: "send:TEXT" sends TEXT as one packet; "recv" waits up to 20 s for
// one packet and prints it; "quiet:MS" waits MS milliseconds and prints the packet that came, or
// "<nothing>"; "repeat:N:TEXT" sends TEXT N times without reading a reply and prints "sent N", or
// "closed after K" when the helper closed the connection; "hold:N" opens N more connections,
// keeps them open without sending and prints "held K", the number it could open; "sleep:MS"
// waits; "await:FIFO" waits until the test opens the FIFO's other end and closes it again;
// "detach" forks, the process that connected ends and its child goes on with the connection;
// "flood:N:MS:TEXT" opens N more connections one after the other, MS milliseconds apart, each
// sending TEXT, and then prints for each what it is answered until no answer has come for 2 s,
// or "<nothing>"; "stream:MS:TEXT" sends TEXT again and again for MS milliseconds, keeping up to
// 64 of them unanswered while it reads the answers, and prints "streamed N" (the answers read) or
// "<closed> after N"; "signal:FIFO" opens the FIFO for writing and closes it, so that a test
// waiting on its other end goes on. A connection closed by the helper prints "<closed>"; each
// output is one line.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

int connect_to(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// "N:REST" → N, and REST in `rest`.
long count_of(std::string_view step, std::string_view& rest) {
  const auto colon = step.find(':');
  rest = colon == std::string_view::npos ? std::string_view() : step.substr(colon + 1);
  return std::atol(std::string(step.substr(0, colon)).c_str());
}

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
  const int fd = connect_to(argv[1]);
  if (fd < 0) {
    std::perror("connect");
    return 3;
  }
  std::vector<int> held;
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
    } else if (step.starts_with("repeat:")) {
      std::string_view text;
      const long n = count_of(step.substr(7), text);
      long sent = 0;
      while (sent < n && ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) >= 0) ++sent;
      std::printf(sent == n ? "sent %ld\n" : "closed after %ld\n", sent);
    } else if (step.starts_with("hold:")) {
      // More connections than the default descriptor limit allows.
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
      long opened = 0;
      for (long n = std::atol(argv[i] + 5); n > 0; --n)
        if (const int extra = connect_to(argv[1]); extra >= 0) {
          held.push_back(extra);
          ++opened;
        }
      std::printf("held %ld\n", opened);
    } else if (step.starts_with("await:")) {
      const int fifo = ::open(argv[i] + 6, O_RDONLY | O_CLOEXEC);
      for (char buf[64]; fifo >= 0 && ::read(fifo, buf, sizeof buf) > 0;) {
      }
      if (fifo >= 0) ::close(fifo);
    } else if (step == "detach") {
      const pid_t child = ::fork();
      if (child < 0) return 4;
      if (child > 0) ::_exit(0);
    } else if (step.starts_with("flood:")) {
      std::string_view rest;
      const long n = count_of(step.substr(6), rest);
      std::string_view text;
      const long gap = count_of(rest, text);
      std::vector<int> flood;
      for (long k = 0; k < n; ++k) {
        const int extra = connect_to(argv[1]);
        if (extra >= 0) {
          ::send(extra, text.data(), text.size(), MSG_NOSIGNAL);
          flood.push_back(extra);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(gap));
      }
      // Answers are taken as they come until none has come for 2 s: a refusal still in flight
      // is waited for however slow the helper is, and a write that waits for its question
      // holds the step 2 s beyond the last answer.
      std::vector<std::string> answers(flood.size(), "<nothing>");
      for (bool came = true; came;) {
        std::vector<pollfd> waiting;
        for (std::size_t k = 0; k < flood.size(); ++k)
          if (answers[k] == "<nothing>") waiting.push_back({flood[k], POLLIN, 0});
        came = !waiting.empty() && ::poll(waiting.data(), waiting.size(), 2000) > 0;
        for (std::size_t k = 0, w = 0; came && k < flood.size(); ++k) {
          if (answers[k] != "<nothing>") continue;
          if (waiting[w++].revents) answers[k] = wait_packet(flood[k], 0);
        }
      }
      for (const auto& answer : answers) std::puts(answer.c_str());
      held.insert(held.end(), flood.begin(), flood.end());
    } else if (step.starts_with("stream:")) {
      std::string_view text;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(count_of(step.substr(7), text));
      long outstanding = 0, answered = 0;
      bool closed = false;
      while (!closed && std::chrono::steady_clock::now() < until) {
        while (outstanding < 64 && ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) ++outstanding;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[65536];
        if (::recv(fd, buf, sizeof buf, 0) <= 0) closed = true;
        else ++answered, --outstanding;
      }
      if (closed) std::printf("<closed> after %ld\n", answered);
      else std::printf("streamed %ld\n", answered);
    } else if (step.starts_with("signal:")) {
      const int fifo = ::open(argv[i] + 7, O_WRONLY | O_CLOEXEC);
      if (fifo >= 0) ::close(fifo);
    } else if (step.starts_with("sleep:")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[i] + 6)));
    }
    std::fflush(stdout);
  }
  ::close(fd);
  return 0;
}
