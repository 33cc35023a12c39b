/*
 * The fixture's polkit side. Polkit::start covers /run with a tmpfs, lays out action, rule and
 * service folders under own_folder and bind-mounts them over the machine's polkit and bus folders.
 * It then starts dbus-daemon and the private polkitd copy as the setup asks, waiting up to 5 s for
 * each to answer. The destructor undoes this in reverse: it reports an unexpected polkitd end,
 * sends SIGTERM to each process of the private copy, drops the bus and daemon children, then
 * detaches the mounts. The agents attach to one process, and their output is read through
 * read_until against a deadline.
 */
#include "tests/support/polkit.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/linux/fd.hpp"
#include "kvib/settings.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/system_error.hpp"

namespace kvib::fixture {
namespace fs = std::filesystem;

namespace {

// Lives under /run, which start covers with a fresh tmpfs before anything is written here, so
// these files go away with that mount.
constexpr const char* own_folder = "/run/kvib-polkit";
constexpr const char* machine_polkitd = "/usr/lib/polkit-1/polkitd";
constexpr const char* bus_socket = "/run/dbus/system_bus_socket";

// Where the fixture's folders go: polkit's action and rule folders, and the bus's folder of
// services it may start on demand.
struct Bind {
  const char* from;  // inside own_folder
  const char* over;
};
// The destructor unmounts these in reverse order. "empty" covers the packaged rules folder, so the
// test rule in "rules" is the only rule polkitd loads.
constexpr Bind binds[] = {
    {"actions", "/usr/share/polkit-1/actions"},
    {"rules", "/etc/polkit-1/rules.d"},
    {"empty", "/usr/share/polkit-1/rules.d"},
    {"services", "/usr/share/dbus-1/system-services"},
};

// Gives the JavaScript constant the rule returns; start wraps it, so PolkitRule::No becomes the
// body "return polkit.Result.NO;".
std::string result_text(PolkitRule rule) {
  switch (rule) {
    case PolkitRule::Yes: return "polkit.Result.YES";
    case PolkitRule::No: return "polkit.Result.NO";
    case PolkitRule::AuthenticateSelf: return "polkit.Result.AUTH_SELF";
  }
  // Reached only for a value outside the enum, which then denies.
  return "polkit.Result.NO";
}

// The readiness probe for dbus-daemon: a connect succeeds only once it listens on the socket, and
// the probe socket is closed at once.
bool bus_accepts() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most size-1 bytes into the zeroed address keeps the path zero-terminated.
  std::strncpy(addr.sun_path, bus_socket, sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Asks the bus itself whether the polkit name has an owner; a failing dbus-send (nonzero status)
// counts as not yet.
bool polkit_on_bus() {
  const Outcome o = run({"/usr/bin/dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                         "string:org.freedesktop.PolicyKit1"});
  return o.status == 0 && o.out.find("boolean true") != std::string::npos;
}

// Whether `child` has ended (or never started), without reaping it: finish() still tells how.
bool ended(const Child& child) {
  if (child.pid() <= 0) return true;
  siginfo_t info{};
  // WNOWAIT leaves an ended child unreaped, so Child::finish can still collect its status. WNOHANG
  // makes this a probe: while the child runs, si_pid stays 0 and the comparison fails.
  return ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == child.pid();
}

// What `child` printed, once it has been stopped (SIGTERM) if it still runs.
std::string stopped_output(Child& child) {
  // A child that has already ended is not signalled; finish then reaps it and hands back its
  // standard error.
  if (!ended(child)) ::kill(child.pid(), SIGTERM);
  return child.finish(std::chrono::seconds(5)).err;
}

// Waits up to 5 s until `ready`, and not at all once `child` has ended: false then.
template <class Ready>
bool wait_until(const Child& child, Ready ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // ended is checked before ready in each round, so a child that dies ends the wait within one 10
  // ms sleep.
  while (!ended(child)) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void write_rule(const std::string& rule_body) {
  // The rule returns only for the write action; for any other action the function returns nothing,
  // and polkit goes on to its defaults.
  write_file(fs::path(own_folder) / "rules" / "00-kvib-test.rules",
             "polkit.addRule(function(action, subject) {\n"
             "  if (action.id == \"" + std::string(settings::write_action) + "\") {\n" + rule_body + "\n  }\n"
             "});\n");
}

// The same file, by device and inode: how start-stop-daemon matches a process to a program.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  // stat follows /proc/PID/exe to the program file; a process whose link cannot be followed
  // (already gone) never matches.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Reads `fd` into `into` until `done()` holds: false when it does not by `until`, or the
// descriptor ends first.
template <class Done>
bool read_until(int fd, std::string& into, std::chrono::steady_clock::time_point until, Done done) {
  while (!done()) {
    // Rounding up keeps a sub-millisecond remainder a real 1 ms poll; zero or less means the
    // deadline has passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // A poll timeout (0) or error (-1) both end the read as not done.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char buf[512];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    // 0 is end of file, once the writer has closed its side.
    if (got <= 0) return false;
    into.append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

// Returns an empty string on success, otherwise the reason start reports.
std::string lay_out_folders(const fs::path& policy, const std::string& rule_body, PolkitSetup setup) {
  std::error_code ec;
  const fs::path own(own_folder);
  for (const char* sub : {"actions", "rules", "empty", "services"}) fs::create_directories(own / sub, ec);
  fs::create_directories("/run/dbus", ec);
  if (ec) return "cannot make the fixture's folders in /run: " + ec.message();
  // The machine's actions, but never its copy of this build's: an installed package (of this
  // checkout or an older one) has put one of the same name there, and the build's replaces it.
  for (const auto& action : fs::directory_iterator("/usr/share/polkit-1/actions", ec)) {
    if (action.path().filename() == policy.filename()) continue;
    if (!fs::copy_file(action.path(), own / "actions" / action.path().filename(), ec))
      return "cannot copy the polkit action " + action.path().string() + ": " + ec.message();
  }
  // Set when the machine's action folder cannot be listed; the loop above then runs zero times.
  if (ec) return "cannot list the machine's polkit actions: " + ec.message();
  if (!fs::copy_file(policy, own / "actions" / policy.filename(), fs::copy_options::overwrite_existing, ec))
    return "cannot put " + policy.string() + " among the actions: " + ec.message();
  write_rule(rule_body);
  // polkitd's private copy, at a path no other mount namespace has.
  if (!fs::copy_file(machine_polkitd, Polkit::polkitd_program(), ec) ||
      (fs::permissions(Polkit::polkitd_program(), fs::perms(0755), ec), ec))
    return "cannot copy " + std::string(machine_polkitd) + " into the fixture: " + ec.message();
  // What the bus starts when a client asks for polkit and none runs: the private copy.
  if (setup == PolkitSetup::OnDemand)
    write_file(own / "services" / "org.freedesktop.PolicyKit1.service",
               "[D-BUS Service]\nName=org.freedesktop.PolicyKit1\nExec=" + Polkit::polkitd_program().string() +
                   " --no-debug\nUser=root\n");
  // polkitd reads its rules as its own user.
  fs::permissions(own / "rules", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec, ec);
  return {};
}

}  // namespace

std::unique_ptr<Polkit> Polkit::start(const fs::path& policy, PolkitRule rule, PolkitSetup setup, std::string& why) {
  // Maps PolkitRule to a one-line rule body.
  return start(policy, "return " + result_text(rule) + ";", setup, why);
}

std::unique_ptr<Polkit> Polkit::start_with_rule(const fs::path& policy, const std::string& rule_body, std::string& why) {
  // A custom rule always gets the Running setup: bus and polkitd.
  return start(policy, rule_body, PolkitSetup::Running, why);
}

std::unique_ptr<Polkit> Polkit::start(const fs::path& policy, const std::string& rule_body, PolkitSetup setup,
                                      std::string& why) {
  // Created before any mount, so each early return below runs the destructor, which undoes what
  // was done so far.
  std::unique_ptr<Polkit> polkit(new Polkit());
  if (why = cover_keeping_checkout("/run"); !why.empty()) return nullptr;
  // Set only once /run is covered, so a failed cover never makes the destructor unmount the
  // machine's /run.
  polkit->mounted_ = true;
  if (why = lay_out_folders(policy, rule_body, setup); !why.empty()) return nullptr;
  for (const auto& b : binds) {
    const fs::path from = fs::path(own_folder) / b.from;
    // After a failure the earlier binds stay; the destructor detaches every entry of binds
    // regardless.
    if (::mount(from.c_str(), b.over, nullptr, MS_BIND, nullptr) != 0) {
      why = system_error(std::string("cannot bind ") + from.string() + " over " + b.over);
      return nullptr;
    }
  }
  // NoBus stops here: folders and binds only.
  if (setup == PolkitSetup::NoBus) return polkit;
  // --nofork keeps dbus-daemon the fixture's own child. It reads the bound service folder, which
  // is how OnDemand lets it start the private copy later.
  polkit->bus_ = std::make_unique<Child>(start_program("/usr/bin/dbus-daemon", {"--system", "--nofork", "--nopidfile"}));
  if (!wait_until(*polkit->bus_, bus_accepts)) {
    why = "the system bus did not listen at " + std::string(bus_socket) + ": " + stopped_output(*polkit->bus_);
    return nullptr;
  }
  if (setup == PolkitSetup::NoDaemon) return polkit;
  // Started here in Running and OnDemand alike; in OnDemand the bus can start it again after it
  // ends.
  polkit->polkitd_ = std::make_unique<Child>(start_program(polkitd_program().string(), {"--no-debug"}));
  if (!wait_until(*polkit->polkitd_, polkit_on_bus)) {
    why = "polkitd did not come on the bus: " + stopped_output(*polkit->polkitd_);
    return nullptr;
  }
  return polkit;
}

fs::path Polkit::polkitd_program() { return fs::path(own_folder) / "polkitd"; }

std::vector<pid_t> Polkit::polkitd_pids() const {
  std::vector<pid_t> pids;
  std::error_code ec;
  // If /proc cannot be listed, ec is set and the result is empty.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Skips non-numeric entries such as "self", so the stol below only sees digits.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (same_file(entry.path() / "exe", polkitd_program())) pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

bool Polkit::stop_polkitd() {
  // Set first, so unexpected_end (and through it the destructor) does not report this deliberate
  // stop as a failure.
  stopped_ = true;
  // Those running now, each by a pidfd: the bus may start another at once, for a question
  // that comes meanwhile.
  std::vector<linux::UniqueFd> running;
  for (const pid_t pid : polkitd_pids()) {
    // A pidfd keeps naming this process even if its pid is reused. A process gone between listing
    // and opening gives an invalid descriptor and is skipped.
    linux::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd && ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0) == 0)
      running.push_back(std::move(pidfd));
  }
  // Reaps the fixture's own child so that it does not linger as a zombie.
  if (polkitd_) polkitd_->finish(std::chrono::seconds(5));
  return wait_for([&] {
    // A pidfd polls readable once its process has exited. Only the processes signalled above are
    // waited for, not one the bus starts meanwhile.
    return std::all_of(running.begin(), running.end(), [](const linux::UniqueFd& pidfd) {
      pollfd ended{pidfd.get(), POLLIN, 0};
      return ::poll(&ended, 1, 0) == 1;
    });
  });
}

void Polkit::change_rule(const std::string& rule_body) { write_rule(rule_body); }

std::string Polkit::unexpected_end() {
  // (One reaped already ended at the start, whose failure says why.)
  if (stopped_ || !polkitd_ || polkitd_->pid() <= 0 || !ended(*polkitd_)) return {};
  const pid_t pid = polkitd_->pid();
  const Outcome o = polkitd_->finish(std::chrono::seconds(5));
  // Marks it stopped, so the end is reported once and the destructor's call returns empty.
  stopped_ = true;
  return "the fixture's polkitd (pid " + std::to_string(pid) + ") ended during the test, which did not stop it: " +
         (o.status > 128 ? "signal " + std::to_string(o.status - 128) : "status " + std::to_string(o.status)) +
         (o.err.empty() ? "" : ": " + o.err);
}

Polkit::~Polkit() {
  // ADD_FAILURE fails the running test without aborting the teardown.
  if (const std::string why = unexpected_end(); !why.empty()) ADD_FAILURE() << why;
  // One the bus started, too.
  for (const pid_t pid : polkitd_pids()) ::kill(pid, SIGTERM);
  // Waits until no process of the private copy is left.
  wait_for([&] { return polkitd_pids().empty(); });
  polkitd_.reset();
  bus_.reset();
  // /run was never covered, so there is nothing of the fixture's to unmount.
  if (!mounted_) return;
  // MNT_DETACH detaches even busy mounts. /run goes last because the bind sources live inside it.
  for (auto it = std::rbegin(binds); it != std::rend(binds); ++it) ::umount2(it->over, MNT_DETACH);
  ::umount2("/run", MNT_DETACH);
}

std::unique_ptr<SilentAgent> SilentAgent::start(pid_t pid, std::string& why) {
  // O_NOCTTY keeps the test process from taking this as its controlling terminal.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
    why = system_error("no pseudo-terminal for the agent");
    if (terminal >= 0) ::close(terminal);
    return nullptr;
  }
  // The path of the slave side, which only the child opens.
  const std::string side = ::ptsname(terminal);
  int registered[2];
  if (::pipe2(registered, O_CLOEXEC) != 0) {
    why = system_error("pipe");
    ::close(terminal);
    return nullptr;
  }
  // The write end's number is passed as --notify-fd; the child clears its CLOEXEC so it survives
  // exec, while the read end closes on exec.
  const std::string notify = std::to_string(registered[1]);
  const std::string process = std::to_string(pid);
  const pid_t agent = ::fork();
  if (agent == 0) {
    // A session of its own whose controlling terminal is the pseudo-terminal: pkttyagent asks
    // there, and nobody answers.
    ::setsid();
    const int tty = ::open(side.c_str(), O_RDWR);
    // 126 tells "no terminal" apart from 127, a failed exec.
    if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(126);
    ::dup2(tty, 0);
    ::dup2(tty, 1);
    ::dup2(tty, 2);
    ::fcntl(registered[1], F_SETFD, 0);
    ::execl("/usr/bin/pkttyagent", "pkttyagent", "--process", process.c_str(), "--notify-fd", notify.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(registered[1]);
  // The write end is closed before this check, so once the agent closes its copy, the read end
  // sees end of file.
  if (agent < 0) {
    why = system_error("fork");
    ::close(registered[0]);
    ::close(terminal);
    return nullptr;
  }
  // From here the agent and terminal belong to out, so each failing return below kills and reaps
  // the agent.
  std::unique_ptr<SilentAgent> out(new SilentAgent(agent, terminal));
  // pkttyagent closes the notify descriptor once it is registered.
  pollfd p{registered[0], POLLIN, 0};
  char byte;
  // Registered only if the pipe reaches end of file within 5 s; a byte of data counts as failure.
  const bool done = ::poll(&p, 1, 5000) == 1 && ::read(registered[0], &byte, 1) == 0;
  ::close(registered[0]);
  int status = 0;
  // A nonzero waitpid means the agent has exited (which also closes the descriptor) rather than
  // registered and still running.
  if (!done || ::waitpid(agent, &status, WNOHANG) != 0) {
    why = "pkttyagent did not register for process " + process;
    return nullptr;
  }
  return out;
}

bool SilentAgent::wait_until_asked() {
  std::string& shown = shown_;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The header line, then the message line whole.
  const auto asked = [&] {
    const auto header = shown.find("AUTHENTICATING");
    if (header == std::string::npos) return false;
    // For "AUTHENTICATING FOR x\nmessage\n", both newlines must have arrived before the question
    // counts as shown.
    const auto line_end = shown.find('\n', header);
    return line_end != std::string::npos && shown.find('\n', line_end + 1) != std::string::npos;
  };
  // Reads the master side, where everything pkttyagent writes to its terminal appears.
  return read_until(terminal_, shown, until, asked);
}

SilentAgent::~SilentAgent() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  ::close(terminal_);
}

std::unique_ptr<AnsweringAgent> AnsweringAgent::start(pid_t pid, std::string& why) {
  // Its input is a socket, so that a word sent to an agent that has gone is an error, not SIGPIPE.
  int input[2], output[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
    why = system_error("pipe");
    return nullptr;
  }
  const std::string process = std::to_string(pid);
  // Taken before fork: the child compares getppid with it after PR_SET_PDEATHSIG, which catches a
  // parent that died before the prctl took effect.
  const pid_t parent = ::getpid();
  const pid_t agent = ::fork();
  if (agent == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(input[0], 0);
    ::dup2(output[1], 1);
    ::execl(KVIB_POLKIT_AGENT_PROGRAM, KVIB_POLKIT_AGENT_PROGRAM, process.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  if (agent < 0) {
    why = system_error("fork");
    ::close(input[1]);
    ::close(output[0]);
    return nullptr;
  }
  std::unique_ptr<AnsweringAgent> out(new AnsweringAgent(agent, input[1], output[0]));
  // An "error" line or end of output also ends this wait, as not registered.
  if (!out->wait_for_line("registered", std::chrono::seconds(5))) {
    why = "the test agent did not register for process " + process + ": " + out->said();
    return nullptr;
  }
  return out;
}

bool AnsweringAgent::wait_for_line(const std::string& word, std::chrono::milliseconds limit) {
  bool found = false;
  // Each whole line once: the word ends the wait as found, an error line as not.
  const auto decided = [&] {
    // seen_ persists across calls, so each line is judged once. After "registered\n", seen_ is 11,
    // and a later wait for "asked" starts past it. Lines matching neither word are passed over.
    for (std::size_t end; (end = said_.find('\n', seen_)) != std::string::npos;) {
      const std::string line = said_.substr(seen_, end - seen_);
      seen_ = end + 1;
      if (line.starts_with(word)) return found = true;
      if (line.starts_with("error")) return true;
    }
    return false;
  };
  // A true read with found still false means an error line came first.
  return read_until(output_, said_, std::chrono::steady_clock::now() + limit, decided) && found;
}

bool AnsweringAgent::tell(const std::string& word) {
  const std::string line = word + "\n";
  // MSG_NOSIGNAL turns a gone agent into an EPIPE error here, not a signal. A short send counts as
  // failure too.
  if (::send(input_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
  // When nothing was asked, the agent prints an error line, which makes this false.
  return wait_for_line("answered", std::chrono::seconds(5));
}

bool AnsweringAgent::wait_until_asked(std::chrono::milliseconds limit) { return wait_for_line("asked", limit); }
bool AnsweringAgent::answer_yes() { return tell("yes"); }
bool AnsweringAgent::dismiss() { return tell("dismiss"); }

AnsweringAgent::~AnsweringAgent() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  ::close(input_);
  ::close(output_);
}

}  // namespace kvib::fixture
