// kvib_socket_activate LOG SOCKET -- PROGRAM [ARG...]
//
// Does for the tests and the benchmarks what systemd does for a socket unit with Accept=no, where
// no systemd runs as PID 1: it listens on a SOCK_SEQPACKET socket at SOCKET (mode 0666) and,
// whenever the socket is readable and no service runs, starts PROGRAM with the listener as
// descriptor 3 and LISTEN_FDS=1, LISTEN_PID=its own pid in its environment. A service that has
// ended is started again for the next connection, so a service that ends when idle can be played;
// while one runs the socket is its own to accept from. The service inherits standard output and
// error, and dies with this program (PR_SET_PDEATHSIG).
//
// LOG gets one line per event: "listening" once the socket takes connections, "start PID" and
// "end PID STATUS" (the exit status, or 128 + the signal), and "start-limit-hit" when a sixth
// start within 10 s is due, systemd's default limit: the program then ends with status 1, as the
// socket unit fails. SIGTERM or SIGINT stops a running service (SIGTERM, SIGKILL after 5 s) and
// ends the program with status 0. The socket file is left in place.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int log_fd = -1;

void log_line(const std::string& line) {
  const std::string out = line + "\n";
  if (::write(log_fd, out.data(), out.size()) < 0) std::perror("kvib_socket_activate: log");
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "kvib_socket_activate: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

int listen_at(const char* path) {
  sockaddr_un addr{};
  if (std::strlen(path) >= sizeof addr.sun_path) fail("socket path too long");
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (::chmod(path, 0666) != 0) fail("chmod");
  if (::listen(fd, SOMAXCONN) != 0) fail("listen");
  return fd;
}

// The child's side: the listener at descriptor 3, kept across exec, and the variables naming
// this very process, as systemd sets them between fork and exec.
[[noreturn]] void exec_service(int listener, pid_t parent, char** command) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  if (listener == 3) {
    ::fcntl(3, F_SETFD, 0);
  } else if (::dup2(listener, 3) != 3) {
    ::_exit(127);
  }
  ::setenv("LISTEN_FDS", "1", 1);
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::execv(command[0], command);
  std::fprintf(stderr, "kvib_socket_activate: exec %s: %s\n", command[0], std::strerror(errno));
  ::_exit(127);
}

int status_of(int wait_status) {
  return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

// Stops the running service: SIGTERM, then SIGKILL if it is still there after 5 s.
void stop_service(pid_t service) {
  ::kill(service, SIGTERM);
  int status = 0;
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (::waitpid(service, &status, WNOHANG) == 0) {
    if (Clock::now() >= until) {
      ::kill(service, SIGKILL);
      ::waitpid(service, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  log_line("end " + std::to_string(service) + " " + std::to_string(status_of(status)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::string_view(argv[3]) != "--") {
    std::fprintf(stderr, "usage: kvib_socket_activate LOG SOCKET -- PROGRAM [ARG...]\n");
    return 2;
  }
  log_fd = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) fail("log");
  sigset_t handled;
  sigemptyset(&handled);
  for (const int s : {SIGCHLD, SIGTERM, SIGINT}) sigaddset(&handled, s);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC);
  if (signals < 0) fail("signalfd");
  const int listener = listen_at(argv[2]);
  log_line("listening");

  pid_t service = -1;
  std::deque<Clock::time_point> starts;
  for (;;) {
    // The listener is watched only while no service runs, as systemd does for Accept=no.
    pollfd fds[2] = {{signals, POLLIN, 0}, {listener, static_cast<short>(service < 0 ? POLLIN : 0), 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) != sizeof info) continue;
      if (info.ssi_signo != SIGCHLD) {
        if (service > 0) stop_service(service);
        return 0;
      }
      int status = 0;
      if (service > 0 && ::waitpid(service, &status, WNOHANG) == service) {
        log_line("end " + std::to_string(service) + " " + std::to_string(status_of(status)));
        service = -1;
      }
      continue;
    }
    if (service < 0 && (fds[1].revents & POLLIN)) {
      const auto now = Clock::now();
      while (!starts.empty() && now - starts.front() >= std::chrono::seconds(10)) starts.pop_front();
      if (starts.size() >= 5) {
        log_line("start-limit-hit");
        return 1;
      }
      starts.push_back(now);
      const pid_t parent = ::getpid();
      service = ::fork();
      if (service < 0) fail("fork");
      if (service == 0) exec_service(listener, parent, argv + 4);
      log_line("start " + std::to_string(service));
    }
  }
}
