// polkit inside a test's private mount namespace: a fresh tmpfs over /run, the system bus
// (dbus-daemon --system) and polkitd started there, with the action folder holding the system's
// actions and this build's policy (which replaces an installed copy of the same name: the
// package of this or an older checkout) and the rules folder holding one test rule for the write
// action. The bus starts no service on demand (its service folder is covered by one of the
// fixture's own, empty unless the setup says otherwise), so polkitd runs only when the fixture
// starts it. The machine's own bus, polkit and rules are never reached.
//
// polkitd runs from a private copy of the machine's program in that tmpfs, a file no other mount
// namespace has: a chroot elsewhere on the machine that configures polkitd stops every process
// of /usr/lib/polkit-1/polkitd (`start-stop-daemon --stop --exec`, which compares the file
// /proc/PID/exe is), and that must never be the fixture's. A polkitd that ends during the test
// without the test stopping it fails the test, saying so.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace kvib::fixture {

// What the test rule answers every subject for the write action.
enum class PolkitRule {
  Yes,
  No,
  // The user must authenticate as themselves: with no agent polkit answers "no agent", with an
  // agent that never answers the question stays open.
  AuthenticateSelf,
};

// Which parts run.
enum class PolkitSetup {
  Running,   // bus and polkitd
  // Bus and polkitd, and a bus that starts polkitd (the private copy) again when a client asks
  // for it after it has ended, as a machine's bus does.
  OnDemand,
  NoDaemon,  // a bus that has no polkitd and cannot start one
  NoBus,     // not even the bus
};

class Polkit {
 public:
  // Call inside a private mount namespace (enter_private_mount_namespace), before anything is put
  // in /run: the fixture covers /run with a fresh tmpfs (cover_keeping_checkout). `policy` is this
  // build's policy file.
  // Null, with the reason in `why`, when a part cannot be set up or does not start within 5 s.
  static std::unique_ptr<Polkit> start(const std::filesystem::path& policy, PolkitRule rule, PolkitSetup setup,
                                       std::string& why);
  // The same with the test rule's own body for the write action: JavaScript that sees `action`
  // and `subject` and returns a polkit.Result.
  static std::unique_ptr<Polkit> start_with_rule(const std::filesystem::path& policy, const std::string& rule_body,
                                                 std::string& why);
  // Stops polkitd and the bus and takes the mounts away again. A failure of the test when the
  // fixture's polkitd had ended before, and the test did not stop it.
  ~Polkit();
  Polkit(const Polkit&) = delete;
  Polkit& operator=(const Polkit&) = delete;

  // The test stops polkitd on purpose (SIGTERM, as an upgrade's restart does), whether the
  // fixture or the bus started it, and waits until it has ended. False when none ended in 5 s.
  bool stop_polkitd();
  // The pids of the polkitd processes running from the fixture's copy.
  std::vector<pid_t> polkitd_pids() const;
  // The fixture's private copy of polkitd.
  static std::filesystem::path polkitd_program();
  // Replaces the test rule's body; polkitd reads its rules again when the folder changes, and a
  // polkitd started later reads the new one.
  void change_rule(const std::string& rule_body);
  // Why the fixture's polkitd ended without the test stopping it; empty while it runs.
  std::string unexpected_end();

 private:
  Polkit() = default;
  static std::unique_ptr<Polkit> start(const std::filesystem::path& policy, const std::string& rule_body,
                                       PolkitSetup setup, std::string& why);
  std::unique_ptr<Child> bus_, polkitd_;
  bool mounted_ = false;
  bool stopped_ = false;
};

// An authentication agent of the tests' own (kvib_polkit_agent) registered for process `pid`: a
// person at the desktop who answers when the test says so, however long that takes. Killed when
// dropped; a question it holds then ends as polkitd ends a question whose agent went away.
class AnsweringAgent {
 public:
  // Answers once the agent is registered; null with the reason in `why` when it is not.
  static std::unique_ptr<AnsweringAgent> start(pid_t pid, std::string& why);
  // Whether polkitd has handed the agent a question within `limit`.
  bool wait_until_asked(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The person authenticates; true once polkitd has taken it.
  bool answer_yes();
  // The person closes the dialog; true once the agent has answered so.
  bool dismiss();
  // What the agent printed so far.
  const std::string& said() const { return said_; }
  ~AnsweringAgent();
  AnsweringAgent(const AnsweringAgent&) = delete;
  AnsweringAgent& operator=(const AnsweringAgent&) = delete;

 private:
  AnsweringAgent(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}
  // Reads until a line starting with `word` has come within `limit`.
  bool wait_for_line(const std::string& word, std::chrono::milliseconds limit);
  bool tell(const std::string& word);
  pid_t pid_;
  int input_, output_;
  std::string said_;
  std::size_t seen_ = 0;
};

// pkttyagent registered as the authentication agent of process `pid`, on a terminal of its own
// that nobody ever types into: a question polkit hands it stays unanswered. Killed when dropped.
class SilentAgent {
 public:
  // Answers once the agent is registered; null with the reason in `why` when it is not.
  static std::unique_ptr<SilentAgent> start(pid_t pid, std::string& why);
  // Whether the agent has been handed a question (its prompt appears on its terminal) within 5 s.
  bool wait_until_asked();
  // What the agent has shown on its terminal by the time wait_until_asked answered.
  const std::string& shown() const { return shown_; }
  ~SilentAgent();
  SilentAgent(const SilentAgent&) = delete;
  SilentAgent& operator=(const SilentAgent&) = delete;

 private:
  SilentAgent(pid_t pid, int terminal) : pid_(pid), terminal_(terminal) {}
  pid_t pid_;
  int terminal_;
  std::string shown_;
};

#if defined(KVIB_BUILT_POLKIT_POLICY)
// This build's policy file, as kvib_uses_polkit passed it.
inline std::filesystem::path built_polkit_policy() { return KVIB_BUILT_POLKIT_POLICY; }
#endif

}  // namespace kvib::fixture
