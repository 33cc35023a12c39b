#include "helper/linux_authorize.hpp"

#include <sys/syscall.h>
#include <unictype.h>
#include <unistd.h>
#include <unistr.h>

#include <optional>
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
  if (current && current->verdict == Verdict::Yes && current->disk) return current->disk;
  if (current && current->verdict == Verdict::NotAsked) {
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

std::string clean_detail(std::string_view text) {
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
  if (trimmed.size() <= max_detail_bytes) return trimmed;
  std::size_t cut = max_detail_bytes;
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

Question::Question(linux::Process pkcheck, linux::UniqueFd pidfd, std::chrono::steady_clock::time_point deadline)
    : pkcheck_(std::move(pkcheck)), pidfd_(std::move(pidfd)), deadline_(deadline) {}

std::expected<Question, std::error_code> Question::ask(const linux::Requester& requester, const DiskDetails& disk,
                                                       std::chrono::steady_clock::duration bound) {
  if (!requester.process) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto pkcheck = linux::start_program(pkcheck_program, pkcheck_arguments(*requester.process, requester.uid, disk));
  if (!pkcheck) return std::unexpected(pkcheck.error());
  linux::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pkcheck->pid(), 0)));
  if (!pidfd) return std::unexpected(linux::last_error());
  return Question(std::move(*pkcheck), std::move(pidfd), deadline);
}

Verdict Question::answer() { return pkcheck_.finish().succeeded() ? Verdict::Yes : Verdict::No; }

}  // namespace kvib::linux_authorize
