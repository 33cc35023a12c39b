#include "helper/linux_authorize.hpp"

#include <sys/syscall.h>
#include <unictype.h>
#include <unistd.h>
#include <unistr.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string_view>
#include <utility>

#include "core/device.hpp"
#include "core/text.hpp"
#include "kvib/settings.hpp"

namespace kvib::linux_authorize {
namespace {

constexpr const char* pkcheck_program = "/usr/bin/pkcheck";

struct Consent {
  Verdict verdict = Verdict::NotAsked;
  // With a verdict: the disk its question named. Asking needed: the disk to be named.
  std::optional<linux_target::KernelDisk> disk;
  bool needs_asking = false;
  DiskDetails details;
};

thread_local std::optional<Consent> current;

}  // namespace

ConsentScope::ConsentScope(Verdict verdict, std::optional<linux_target::KernelDisk> named) {
  current = Consent{verdict, named, false, {}};
}
ConsentScope::~ConsentScope() { current.reset(); }
bool ConsentScope::needs_asking() const { return current && current->needs_asking; }
const DiskDetails& ConsentScope::details() const {
  static const DiskDetails none;
  return current ? current->details : none;
}
const std::optional<linux_target::KernelDisk>& ConsentScope::disk() const {
  static const std::optional<linux_target::KernelDisk> none;
  return current ? current->disk : none;
}

std::expected<std::optional<linux_target::KernelDisk>, Error> require_consent(const DiskDetails& details,
                                                                               const linux_target::KernelDisk& disk) {
  const auto& requester = linux::acting_for();
  if (!requester || !requester->process) return std::nullopt;
  // A yes that names no disk holds for none.
  if (current && current->verdict.kind() == Verdict::Yes && current->disk) return current->disk;
  if (current && current->verdict.kind() == Verdict::Kind::Unanswered) return std::unexpected(Error::Io(current->verdict.why()));
  if (current && current->verdict.kind() == Verdict::NotAsked) {
    current->needs_asking = true;
    current->details = details;
    current->disk = disk;
  }
  return std::unexpected(Error::ElevationDenied());
}

namespace {

// The characters no text of a stick keeps, by the Unicode tables: controls (Cc); format
// characters (Cf): the bidi embeddings, overrides, isolates and marks that reorder what follows,
// zero-width spaces and joiners, the byte-order mark; the line and paragraph separators (Zl, Zp)
// that break the question into lines.
bool is_removed(ucs4_t c) {
  static const uc_general_category_t removed = uc_general_category_or(
      uc_general_category_or(UC_CATEGORY_Cc, UC_CATEGORY_Cf), uc_general_category_or(UC_CATEGORY_Zl, UC_CATEGORY_Zp));
  return uc_is_general_category(c, removed);
}

// A combining mark (Mn, Me) at the start of a text would join what the question puts before it.
bool is_combining_mark(ucs4_t c) {
  return uc_is_general_category(c, uc_general_category_or(UC_CATEGORY_Mn, UC_CATEGORY_Me));
}

// The full-width forms stand in for the characters an agent that renders its message as markup
// would read as markup.
std::string_view markup_stand_in(ucs4_t c) {
  switch (c) {
    case '<': return "\uFF1C";
    case '>': return "\uFF1E";
    case '&': return "\uFF06";
    default: return {};
  }
}

// The first character of the valid UTF-8 text `s` (not empty), and its length in bytes.
std::pair<ucs4_t, std::size_t> first_char(std::string_view s) {
  ucs4_t c = 0;
  const int n = u8_mbtouc(&c, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return {c, static_cast<std::size_t>(n > 0 ? n : 1)};
}

}  // namespace

std::string clean_detail(std::string_view text, std::size_t max_bytes) {
  const std::string valid = text::to_valid_utf8(text);
  std::string out;
  for (std::string_view rest = valid; !rest.empty();) {
    const auto [c, n] = first_char(rest);
    if (const auto stand_in = markup_stand_in(c); !stand_in.empty())
      out += stand_in;
    else if (!is_removed(c))
      out += rest.substr(0, n);
    rest.remove_prefix(n);
  }
  std::string_view kept = text::trim_white_space(out);
  while (!kept.empty()) {
    const auto [c, n] = first_char(kept);
    if (!is_combining_mark(c)) break;
    kept = text::trim_white_space(kept.substr(n));
  }
  std::string trimmed(kept);
  if (trimmed.size() <= max_bytes) return trimmed;
  std::size_t cut = max_bytes;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(trimmed[cut]) & 0xc0) == 0x80) --cut;
  trimmed.resize(cut);
  return std::string(text::trim_white_space(trimmed));
}

DiskDetails disk_details(const DeviceIdentity& disk, std::string_view device_path) {
  // The page's capacity: the size label with its binary unit written as GB or MB.
  std::string size = device::size_label(disk.size);
  for (const auto& [from, to] : {std::pair{" GiB", "GB"}, std::pair{" MiB", "MB"}})
    if (size.ends_with(from)) size = size.substr(0, size.size() - std::string_view(from).size()) + to;
  return {clean_detail(disk.vendor), clean_detail(disk.product), size, clean_detail(disk.serial),
          std::string(device_path)};
}

std::string DiskDetails::drive() const {
  // What the kernel knows first; each text of the stick between a first strong isolate and its
  // pop, so that no direction it sets reaches past it.
  constexpr std::string_view fsi = "\u2068", pdi = "\u2069";
  std::string out = device + " (" + size + ")";
  std::string name = vendor;
  if (!model.empty()) name += (name.empty() ? "" : " ") + model;
  if (!name.empty()) out += ": " + std::string(fsi) + name + std::string(pdi);
  if (!serial.empty()) out += ", serial " + std::string(fsi) + serial + std::string(pdi);
  return out;
}

std::vector<std::string> pkcheck_arguments(const linux::ProcessSubject& process, uid_t uid, const DiskDetails& disk) {
  // With the start time and the uid given, polkit judges exactly that process of that user: a
  // pid reused by another process meanwhile is refused as replaced. The details name the disk
  // in the question ($(drive) in the action's message) and let rules see it.
  return {"--action-id", std::string(settings::write_action), "--process",
          std::to_string(process.pid) + "," + std::to_string(process.start_time) + "," + std::to_string(uid),
          "--detail", "drive", disk.drive(),
          "--detail", "vendor", disk.vendor,
          "--detail", "model", disk.model,
          "--detail", "size", disk.size,
          "--detail", "serial", disk.serial,
          "--detail", "device", disk.device,
          "--allow-user-interaction"};
}

Verdict Verdict::unanswered(std::string why) {
  Verdict v(Kind::Unanswered);
  v.why_ = std::move(why);
  return v;
}

std::ostream& operator<<(std::ostream& out, const Verdict& verdict) {
  switch (verdict.kind()) {
    case Verdict::Kind::NotAsked: return out << "Verdict::NotAsked";
    case Verdict::Kind::Yes: return out << "Verdict::Yes";
    case Verdict::Kind::No: return out << "Verdict::No";
    case Verdict::Kind::Unanswered: {
      // Quoted, with the controls a test may feed written as escapes, so none acts on a terminal.
      out << "Verdict::Unanswered(\"";
      for (const char c : verdict.why()) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
          out << '\\' << c;
        else if (byte < 0x20 || byte == 0x7f)
          out << "\\x" << "0123456789abcdef"[byte >> 4] << "0123456789abcdef"[byte & 0xf];
        else
          out << c;
      }
      return out << "\")";
    }
  }
  return out << "Verdict(" << static_cast<int>(verdict.kind()) << ")";
}

namespace {

constexpr std::string_view could_not_answer = "polkit could not answer: ";

// polkitd's words for a subject whose pid another process has taken since the start time the
// question gives: "process with PID 4242 has been replaced".
bool names_a_replaced_process(std::string_view line) {
  constexpr std::string_view before = "process with PID ", after = " has been replaced";
  const auto at = line.find(before);
  if (at == std::string_view::npos) return false;
  const std::string_view rest = line.substr(at + before.size());
  const auto digits = rest.find_first_not_of("0123456789");
  return digits != 0 && digits != std::string_view::npos && rest.substr(digits).starts_with(after);
}

// pkcheck as one question's child: the process and the pidfd the service loop watches.
struct Started {
  linux::Process pkcheck;
  linux::UniqueFd pidfd;
};

std::expected<Started, Verdict> start_pkcheck(const std::vector<std::string>& arguments) {
  auto pkcheck = linux::start_program(pkcheck_program, arguments);
  if (!pkcheck)
    return std::unexpected(Verdict::unanswered(std::string(could_not_answer) + "cannot run " + pkcheck_program + ": " +
                                               pkcheck.error().message()));
  linux::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pkcheck->pid(), 0)));
  if (!pidfd)
    return std::unexpected(
        Verdict::unanswered(std::string(could_not_answer) + "cannot watch pkcheck: " + linux::last_error().message()));
  return Started{std::move(*pkcheck), std::move(pidfd)};
}

}  // namespace

Verdict verdict_of(const linux::ProcessResult& pkcheck) {
  const bool exited = pkcheck.signal == 0;
  if (exited && pkcheck.exit_code == 0) return Verdict::Yes;
  // 1 not authorized, 2 authentication needed and no agent to ask, 3 the dialog dismissed.
  if (exited && pkcheck.exit_code >= 1 && pkcheck.exit_code <= 3) return Verdict::No;
  const std::string_view err = pkcheck.err;
  const std::string_view first = err.substr(0, err.find('\n'));
  // The process that asked is gone, and its pid another's: nobody is there to consent.
  if (exited && pkcheck.exit_code == 127 && names_a_replaced_process(first)) return Verdict::No;
  // The line may carry what a local user put in reach of polkit: it reaches answers and
  // terminals only as a stick's texts reach the dialog.
  if (const std::string line = clean_detail(first, max_error_line_bytes); !line.empty())
    return Verdict::unanswered(std::string(could_not_answer) + line);
  if (pkcheck.signal != 0) {
    const char* name = ::sigdescr_np(pkcheck.signal);
    return Verdict::unanswered(std::string(could_not_answer) + "pkcheck was ended by signal " +
                               std::to_string(pkcheck.signal) + (name ? " (" + std::string(name) + ")" : ""));
  }
  return Verdict::unanswered(std::string(could_not_answer) + "pkcheck exited with status " +
                             std::to_string(pkcheck.exit_code));
}

bool polkitd_went_away(const Verdict& verdict) {
  if (verdict.kind() != Verdict::Kind::Unanswered) return false;
  const std::string& why = verdict.why();
  return why.find("org.freedesktop.DBus.Error.NoReply") != std::string::npos ||
         why.find("org.freedesktop.DBus.Error.ServiceUnknown") != std::string::npos ||
         why.find("disconnected") != std::string::npos;
}

Question::Question(linux::Process pkcheck, linux::UniqueFd pidfd, std::vector<std::string> arguments,
                   std::chrono::steady_clock::time_point deadline)
    : pkcheck_(std::move(pkcheck)), pidfd_(std::move(pidfd)), arguments_(std::move(arguments)), deadline_(deadline) {}

std::expected<Question, Verdict> Question::ask(const linux::Requester& requester, const DiskDetails& disk,
                                               std::chrono::steady_clock::duration bound) {
  if (!requester.process) return std::unexpected(Verdict::No);
  // polkit takes the uid it is given on trust and tells processes apart by a start time counted
  // in clock ticks: a process of another user that took the pid within the tick the requester
  // started in would be asked about as the requester, its user's agent showing the question.
  // The process must still run as the user who connected; a later start polkit refuses itself.
  const auto users = linux::process_users(requester.process->pid);
  if (!users || users->effective != requester.uid) return std::unexpected(Verdict::No);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto arguments = pkcheck_arguments(*requester.process, requester.uid, disk);
  auto started = start_pkcheck(arguments);
  if (!started) return std::unexpected(started.error());
  return Question(std::move(started->pkcheck), std::move(started->pidfd), std::move(arguments), deadline);
}

std::optional<Verdict> Question::answer() {
  Verdict verdict = verdict_of(pkcheck_.finish());
  // On a systemd machine the bus starts polkitd again for the next question: once, and only
  // while the user's time to answer lasts.
  if (asked_again_ || !polkitd_went_away(verdict) || std::chrono::steady_clock::now() >= deadline_) return verdict;
  asked_again_ = true;
  auto started = start_pkcheck(arguments_);
  if (!started) return started.error();
  pkcheck_ = std::move(started->pkcheck);
  pidfd_ = std::move(started->pidfd);
  return std::nullopt;
}

}  // namespace kvib::linux_authorize
