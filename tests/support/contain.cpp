#include "tests/support/contain.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvib::fixture {

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "test program: cannot contain it in a pid namespace: %s: %s\n", what, std::strerror(errno));
  ::_exit(1);
}

// The namespace's init: tied to the process ctest started, it gives the namespace its own /proc,
// starts the test program and reaps every process that ends in the namespace. When the test
// program ends it hands its wait status on and ends, and the kernel kills what is left. Returns
// only in the test program.
void run_init(int alive_read, int status_write) {
  // Dies with the process that ctest started, whatever ends it; that one may have died already,
  // before the request: its end of the `alive` pipe is closed then.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail("PR_SET_PDEATHSIG");
  pollfd parent{alive_read, 0, 0};
  if (::poll(&parent, 1, 0) == 1 && (parent.revents & (POLLHUP | POLLERR))) ::_exit(1);
  if (::unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make the mounts private");
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) fail("mount /proc");

  const pid_t test = ::fork();
  if (test < 0) fail("fork");
  if (test == 0) {
    ::close(alive_read);
    ::close(status_write);
    return;
  }
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended == test) {
      (void)!::write(status_write, &status, sizeof status);
      ::_exit(0);
    }
    if (ended < 0 && errno != EINTR) ::_exit(1);
  }
}

}  // namespace

void contain_test_program() {
  if (::geteuid() != 0 || ::access("/proc/self/ns/pid", F_OK) != 0) return;
  int alive[2], status[2];
  if (::pipe2(alive, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0) fail("pipe");
  if (::unshare(CLONE_NEWPID) != 0) {
    // Root without the right to make namespaces (a container that withholds CAP_SYS_ADMIN): the
    // tests run all the same, and those that need namespaces fail saying so.
    std::fprintf(stderr, "test program: not contained, what it starts may outlive it: unshare(CLONE_NEWPID): %s\n",
                 std::strerror(errno));
    ::close(alive[0]);
    ::close(alive[1]);
    ::close(status[0]);
    ::close(status[1]);
    return;
  }
  std::fflush(nullptr);
  const pid_t init = ::fork();
  if (init < 0) fail("fork");
  if (init == 0) {
    ::close(alive[1]);
    ::close(status[0]);
    run_init(alive[0], status[1]);
    return;  // the test program
  }
  ::close(alive[0]);
  ::close(status[1]);
  int init_status = 0;
  while (::waitpid(init, &init_status, 0) < 0 && errno == EINTR) {
  }
  int test_status = 0;
  if (::read(status[0], &test_status, sizeof test_status) != static_cast<ssize_t>(sizeof test_status)) {
    std::fprintf(stderr, "test program: its pid namespace ended before it did\n");
    ::_exit(1);
  }
  // Ended by a signal: this process ends by the same one, so ctest reports it as such.
  end_as(test_status);
}

void end_as(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    ::signal(sig, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    ::sigprocmask(SIG_UNBLOCK, &just, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace kvib::fixture
