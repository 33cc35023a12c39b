// kvib_app_launcher FOLDER PROGRAM [ARG...]
//
// The browser of a window test's WebDriver session (webdriver.hpp): WebKitWebDriver starts this
// program in the application's place, so that the test can see how the application ended, which
// the driver, its parent, never tells. It runs PROGRAM with the ARGs and this environment, with
// PROGRAM's standard output and error (and so its WebKit processes', whose allocator reports on
// standard output) appended to FOLDER/app.log, writes
// PROGRAM's pid to FOLDER/app.pid, and once PROGRAM has ended writes FOLDER/app.end: "exit status
// N" or "signal N (NAME)", with " (core dumped)" where the kernel says so. A signal that asks this
// program to end is passed on to PROGRAM; this program then ends as PROGRAM did.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/contain.hpp"

namespace {

volatile sig_atomic_t g_program = 0;

void pass_on(int sig) {
  if (g_program > 0) ::kill(g_program, sig);
}

constexpr int ending_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// Writes `text` to `path` in one go, replacing what was there.
void write_text(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::string ending_of(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (!WIFSIGNALED(status)) return "wait status " + std::to_string(status);
  const int sig = WTERMSIG(status);
  const char* name = ::sigdescr_np(sig);
  return "signal " + std::to_string(sig) + " (" + (name ? name : "unknown") + ")" +
         (WCOREDUMP(status) ? " (core dumped)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kvib_app_launcher FOLDER PROGRAM [ARG...]\n");
    return 2;
  }
  const std::string folder = argv[1];
  const int log = ::open((folder + "/app.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) {
    std::fprintf(stderr, "kvib_app_launcher: cannot open %s/app.log: %s\n", folder.c_str(), std::strerror(errno));
    return 2;
  }
  // The signals to pass on are held until the program's pid is known.
  sigset_t ending, previous;
  sigemptyset(&ending);
  for (const int sig : ending_signals) sigaddset(&ending, sig);
  ::sigprocmask(SIG_BLOCK, &ending, &previous);
  const pid_t program = ::fork();
  if (program < 0) {
    std::fprintf(stderr, "kvib_app_launcher: fork: %s\n", std::strerror(errno));
    return 2;
  }
  if (program == 0) {
    // Ends with the launcher, whatever ends it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::execv(argv[2], argv + 2);
    std::fprintf(stderr, "kvib_app_launcher: cannot run %s: %s\n", argv[2], std::strerror(errno));
    ::_exit(127);
  }
  g_program = program;
  struct sigaction forward {};
  forward.sa_handler = pass_on;
  sigemptyset(&forward.sa_mask);
  for (const int sig : ending_signals) ::sigaction(sig, &forward, nullptr);
  write_text(folder + "/app.pid", std::to_string(program) + "\n");
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);

  int status = 0;
  while (::waitpid(program, &status, 0) < 0)
    if (errno != EINTR) return 2;
  write_text(folder + "/app.end", ending_of(status) + "\n");
  kvib::fixture::end_as(status);
}
