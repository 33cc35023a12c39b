#include "helper/linux_authorize.hpp"

#include <sys/syscall.h>
#include <unistd.h>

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
  bool needs_asking = false;
  DiskDetails disk;
};

thread_local std::optional<Consent> current;

}  // namespace

ConsentScope::ConsentScope(Verdict verdict) { current = Consent{verdict, false, {}}; }
ConsentScope::~ConsentScope() { current.reset(); }
bool ConsentScope::needs_asking() const { return current && current->needs_asking; }
const DiskDetails& ConsentScope::details() const {
  static const DiskDetails none;
  return current ? current->disk : none;
}

std::expected<void, Error> require_consent(const DiskDetails& disk) {
  const auto& requester = linux::acting_for();
  if (!requester || !requester->process) return {};
  if (current && current->verdict == Verdict::Yes) return {};
  if (current && current->verdict == Verdict::NotAsked) {
    current->needs_asking = true;
    current->disk = disk;
  }
  return std::unexpected(Error::ElevationDenied());
}

std::string clean_detail(std::string_view text) {
  const std::string valid = text::to_valid_utf8(text);
  std::string out;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9f) {
      ++i;
      continue;
    }
    out += valid[i];
  }
  std::string trimmed(text::trim_white_space(out));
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
  std::string name = vendor;
  if (!model.empty()) name += (name.empty() ? "" : " ") + model;
  std::string facts = size;
  if (!serial.empty()) facts += ", serial " + serial;
  if (!device.empty()) facts += ", " + device;
  if (name.empty()) return facts;
  return name + " (" + facts + ")";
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

Question::Question(linux::Process pkcheck, linux::UniqueFd pidfd)
    : pkcheck_(std::move(pkcheck)), pidfd_(std::move(pidfd)), deadline_(std::chrono::steady_clock::now() + consent_timeout) {}

std::expected<Question, std::error_code> Question::ask(const linux::Requester& requester, const DiskDetails& disk) {
  if (!requester.process) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto pkcheck = linux::start_program(pkcheck_program, pkcheck_arguments(*requester.process, requester.uid, disk));
  if (!pkcheck) return std::unexpected(pkcheck.error());
  linux::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pkcheck->pid(), 0)));
  if (!pidfd) return std::unexpected(linux::last_error());
  return Question(std::move(*pkcheck), std::move(pidfd));
}

Verdict Question::answer() { return pkcheck_.finish().succeeded() ? Verdict::Yes : Verdict::No; }

}  // namespace kvib::linux_authorize
