#include "helper/linux_authorize.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "kvib/settings.hpp"

namespace kvib::linux_authorize {
namespace {

constexpr const char* pkcheck_program = "/usr/bin/pkcheck";

struct Consent {
  Verdict verdict = Verdict::NotAsked;
  bool needs_asking = false;
};

thread_local std::optional<Consent> current;

}  // namespace

ConsentScope::ConsentScope(Verdict verdict) { current = Consent{verdict, false}; }
ConsentScope::~ConsentScope() { current.reset(); }
bool ConsentScope::needs_asking() const { return current && current->needs_asking; }

std::expected<void, Error> require_consent() {
  const auto& requester = linux::acting_for();
  if (!requester || !requester->process) return {};
  if (current && current->verdict == Verdict::Yes) return {};
  if (current && current->verdict == Verdict::NotAsked) current->needs_asking = true;
  return std::unexpected(Error::ElevationDenied());
}

std::vector<std::string> pkcheck_arguments(const linux::ProcessSubject& process, uid_t uid) {
  // With the start time and the uid given, polkit judges exactly that process of that user: a
  // pid reused by another process meanwhile is refused as replaced.
  return {"--action-id", std::string(settings::write_action), "--process",
          std::to_string(process.pid) + "," + std::to_string(process.start_time) + "," + std::to_string(uid),
          "--allow-user-interaction"};
}

Question::Question(linux::Process pkcheck, linux::UniqueFd pidfd)
    : pkcheck_(std::move(pkcheck)), pidfd_(std::move(pidfd)), deadline_(std::chrono::steady_clock::now() + consent_timeout) {}

std::expected<Question, std::error_code> Question::ask(const linux::Requester& requester) {
  if (!requester.process) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto pkcheck = linux::start_program(pkcheck_program, pkcheck_arguments(*requester.process, requester.uid));
  if (!pkcheck) return std::unexpected(pkcheck.error());
  linux::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pkcheck->pid(), 0)));
  if (!pidfd) return std::unexpected(linux::last_error());
  return Question(std::move(*pkcheck), std::move(pidfd));
}

Verdict Question::answer() { return pkcheck_.finish().succeeded() ? Verdict::Yes : Verdict::No; }

}  // namespace kvib::linux_authorize
