// polkit inside a test's private mount namespace: a fresh tmpfs over /run, the system bus
// (dbus-daemon --system) and polkitd started there, with the action folder holding the system's
// actions and this build's policy (which replaces an installed copy of the same name: the
// package of this or an older checkout) and the rules folder holding one test rule for the write
// action. The bus starts no service on demand (its service folder is covered by an empty one), so
// polkitd runs only when the fixture starts it. The machine's own bus, polkit and rules are
// never reached.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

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
  // Stops polkitd and the bus and takes the mounts away again.
  ~Polkit();
  Polkit(const Polkit&) = delete;
  Polkit& operator=(const Polkit&) = delete;

 private:
  Polkit() = default;
  static std::unique_ptr<Polkit> start(const std::filesystem::path& policy, const std::string& rule_body,
                                       PolkitSetup setup, std::string& why);
  std::unique_ptr<Child> bus_, polkitd_;
  bool mounted_ = false;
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
