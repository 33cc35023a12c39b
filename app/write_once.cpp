#include "app/write_once.hpp"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "app/confirm.hpp"
#include "app/elevate.hpp"
#include "app/fetch_iso.hpp"
#include "app/modes.hpp"
#include "app/options.hpp"
#include "core/catalog.hpp"
#include "core/confirm_gate.hpp"
#include "core/catalog/builtin_images.hpp"
#include "core/debug_form.hpp"
#include "core/device/platform_enumerator.hpp"
#include "core/job.hpp"
#include "core/json.hpp"
#include "core/linux/fd.hpp"
#include "core/policy.hpp"
#include "core/profile.hpp"
#include "core/protocol.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "kvib/settings.hpp"

namespace kvib::write_once {
namespace {

namespace fs = std::filesystem;

// A write and its read-back of a large image on a slow stick take many minutes.
constexpr std::int32_t write_reply_wait_seconds = 2700;

// The gate does not allow the write: also when the disk behind the serial is no longer the one
// step 03 showed.
constexpr std::string_view gate_refused = "confirm gate not satisfied";

constexpr std::string_view writing_message = "USBへ書き込んでいます…完了まで抜かないでください。";
constexpr std::string_view done_message = "完了しました";

// What the image file must be: the shipping identity's or the built-in image's.
struct ExpectedImage {
  std::string filename;
  std::string sha256;
  std::uint64_t size = 0;
};

ExpectedImage expected_from(const ResolvedIso& iso) { return {iso.filename, iso.sha256, iso.size}; }
ExpectedImage expected_from(const ActiveIso& iso) { return {iso.filename, iso.sha256, iso.size}; }

// The image is checked by its metadata only: the acquisition verified its digest, and the helper
// hashes it again before it writes. Whatever kind of file the path names, its length is the one
// stat gives, so a folder, FIFO or device fails on its size like any other wrong file.
std::expected<void, std::string> check_image(const fs::path& image, const ExpectedImage& expected) {
  const auto stat_length = linux::stat_size(image.c_str());
  if (!stat_length) return std::unexpected(text::fill("ISO open {}: {}", {image.string(), stat_length.error().message()}));
  const std::uint64_t length = *stat_length;
  if (length != expected.size)
    return std::unexpected(text::fill("ISO size mismatch: {} != {} ({})",
                                      {std::to_string(length), std::to_string(expected.size), image.string()}));
  const std::string name = image.filename().string();
  if (name.empty() || !text::is_valid_utf8(name) || name != expected.filename)
    return std::unexpected(text::fill("ISO filename must be {}", {expected.filename}));
  return {};
}

const DeviceCandidate* first_with_serial(std::span<const DeviceCandidate> disks, std::string_view serial) {
  for (const auto& d : disks)
    if (d.serial == serial) return &d;
  return nullptr;
}

// The purchaser's pick on one disk list: the first disk with the serial, which must be a USB
// stick that the catalog and the size limit accept. Never the lab's own working disk.
std::expected<DeviceCandidate, std::string> purchaser_target(std::span<const DeviceCandidate> disks,
                                                             std::string_view serial, const MediaCatalog& catalog) {
  const DeviceCandidate* disk = first_with_serial(disks, serial);
  if (!disk) return std::unexpected(text::fill("selected USB serial not found: {}", {serial}));
  if (disk->serial == settings::lab_ssd_serial) return std::unexpected("refusing lab work SSD");
  if (disk->is_system || !disk->is_usb) return std::unexpected("target is not a USB memory stick");
  if (const auto plan = policy::plan_write(catalog, *disk, settings::max_stick_bytes); !plan)
    return std::unexpected("USB not eligible: " + plan.error().text_payload());
  return *disk;
}

// The same stick must still be there, unchanged, just before the job is sent.
std::expected<DeviceCandidate, std::string> still_there(std::span<const DeviceCandidate> disks,
                                                        const DeviceCandidate& picked) {
  const DeviceCandidate* disk = first_with_serial(disks, picked.serial);
  if (!disk) return std::unexpected("DeviceIdentityMismatch: USB disappeared before write");
  if (ShownStick::of(*disk) != ShownStick::of(picked) || !disk->is_usb || disk->is_system)
    return std::unexpected("DeviceIdentityMismatch");
  return *disk;
}

WriteJob write_job(std::string job_id, const fs::path& image, const ExpectedImage& expected, std::uint64_t size,
                   const DeviceCandidate& target) {
  WriteJob job;
  job.job_id = std::move(job_id);
  job.image_path = image;
  job.expected_sha256 = expected.sha256;
  job.expected_size = size;
  job.write_mode = job::raw_dd_hybrid;
  job.target = target.identity;
  job.confirmed_label = target.display_name();
  job.dry_run = false;
  return job;
}

// One write request to the helper; answers its reply text.
std::expected<std::string, std::string> send_write(WriteJob job) {
  const HelperRequest request{1, HelperCommand{HelperCommand::Write{std::move(job)}}};
  const std::string text = KVIB_TRY(protocol::request_to_json(request));
  return elevate::xpc_send_json(text, write_reply_wait_seconds);
}

// The helper's read-back digest matches the image's, ASCII letter case aside.
bool verified(const HelperEvent::Result& result, std::string_view expected_sha256) {
  return result.ok && result.usb_sha256 && text::equals_ascii_nocase(*result.usb_sha256, expected_sha256);
}

std::string write_failed(const HelperEvent::Result& result) {
  return "write failed: " + render_optional(result.error) + " " + render_optional(result.message);
}

std::string unexpected_event(const HelperEvent& event) { return "unexpected helper event: " + render(event); }

// The write-once table's candidates for a built-in image: for 37-N and 37-I the application's
// cache path of that image first; a label without a list of its own takes the list of 37-E.
std::vector<fs::path> write_once_candidates(std::string_view label) {
  std::span<const std::string_view> paths = settings::write_once_images[0].paths;
  for (const auto& list : settings::write_once_images)
    if (list.label == "37-E") paths = list.paths;
  for (const auto& list : settings::write_once_images)
    if (list.label == label) paths = list.paths;
  std::vector<fs::path> out;
  if (label == "37-N" || label == "37-I") out.push_back(fetch_iso::cache_iso_path());
  for (const auto path : paths)
    if (auto placed = fetch_iso::machine_path(path)) out.push_back(*placed);
  return out;
}

bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

ShownStick ShownStick::of(const UsbRow& row) {
  return {row.serial, row.vendor, row.product, row.size, row.disk_name, row.diskseq};
}

ShownStick ShownStick::of(const DeviceCandidate& disk) {
  return {disk.serial, disk.vendor, disk.product, disk.size, disk.identity.mac_bsd_name, disk.identity.diskseq};
}

std::expected<std::string, std::string> gui_purchaser_write(const ShownStick& shown, const ProgressFn& progress) {
  if (profile::current_profile() == Profile::Lab) return std::unexpected("WriteForbiddenInP1 (lab profile)");
  if (identity::has_no_serial(shown.serial)) return std::unexpected("serial required");
  // The gate sees the serial as the page sent it: only the serial exactly as listed selects a row.
  const ConfirmGate gate = KVIB_TRY(confirm::list_and_preview(shown.serial));
  if (!gate.can_confirm || !gate.write_allowed || !gate.selected || ShownStick::of(*gate.selected) != shown)
    return std::unexpected(std::string(gate_refused));
  const EnsuredIso ensured = KVIB_TRY(fetch_iso::ensure_iso(progress));
  progress(writing_message, std::nullopt);
  // The write step looks the stick up by its serial as listed, blanks and all: a trimmed serial
  // would name no disk when the stick reports it with blanks.
  const std::string usb_sha256 = KVIB_TRY(gui_purchaser_write_with_image(shown, ensured.path, ensured.iso));
  progress(done_message, 100);

  json::Value answer = json::Value::object();
  answer["image_path"] = ensured.path.string();
  answer["iso_identity_source"] = "shipping-manifest";
  answer["iso_sha256"] = ensured.iso.sha256;
  answer["ok"] = true;
  answer["usb_sha256"] = usb_sha256;
  answer["write_started"] = true;
  return json::compact(json::sorted_keys(answer));
}

std::expected<std::string, std::string> gui_purchaser_write_with_image(const ShownStick& shown,
                                                                       const fs::path& image, const ResolvedIso& iso) {
  return gui_purchaser_write_with_image(shown, image, iso, PlatformEnumerator{});
}

std::expected<std::string, std::string> gui_purchaser_write_with_image(const ShownStick& shown, const fs::path& image,
                                                                       const ResolvedIso& iso,
                                                                       const DeviceEnumerator& disks) {
  if (profile::current_profile() == Profile::Lab) return std::unexpected("gui write is purchaser-only");
  const ExpectedImage expected = expected_from(iso);
  KVIB_TRY(check_image(image, expected));
  const auto first = KVIB_TRY(with_error_text(disks.list()));
  const MediaCatalog catalog = KVIB_TRY(with_error_text(MediaCatalog::parse_json(shipping_manifest::shipping_catalog_json(iso))));
  const DeviceCandidate picked = KVIB_TRY(purchaser_target(first, shown.serial, catalog));
  // The download may have taken minutes: the stick may have been swapped for another with the
  // same serial meanwhile.
  if (ShownStick::of(picked) != shown) return std::unexpected(std::string(gate_refused));
  const auto second = KVIB_TRY(with_error_text(disks.list()));
  const DeviceCandidate target = KVIB_TRY(still_there(second, picked));

  const std::string reply = KVIB_TRY(send_write(write_job(text::fill("kvib-purchaser-gui-{}", {target.serial}), image,
                                                          expected, iso.size, target)));
  const HelperEvent event = KVIB_TRY(protocol::parse_event(reply));
  const auto* result = event.result();
  if (result && verified(*result, iso.sha256)) return *result->usb_sha256;
  if (result && !result->ok) return std::unexpected(write_failed(*result));
  return std::unexpected(unexpected_event(event));
}

std::vector<DeviceCandidate> designated_sticks(std::span<const DeviceCandidate> disks) {
  std::vector<DeviceCandidate> out;
  for (const auto& d : disks)
    if (d.serial == settings::test_stick_serial && d.size == settings::test_stick_size && d.is_usb && !d.is_system)
      out.push_back(d);
  return out;
}

std::optional<std::string> selected_serial_arg() { return selected_serial_arg(profile::process_arguments()); }

std::optional<std::string> selected_serial_arg(std::span<const std::string> args) {
  return options::option_value(args, options::select_serial);
}

namespace {

// The stick's row in the gate, the first with its serial (the disk `purchaser_target` picked),
// must not be dimmed for its serial: what the list never lets the window write, the command line
// does not write either.
std::expected<void, std::string> not_dimmed_for_its_serial(const std::vector<DeviceCandidate>& disks,
                                                           const DeviceCandidate& target) {
  for (const auto& row : confirm_gate::list_usb_rows_for(disks, Profile::Purchaser)) {
    if (row.serial != target.serial) continue;
    if (row.reason_ja == confirm_gate::reason_no_serial || row.reason_ja == confirm_gate::reason_shared_serial)
      return std::unexpected(*row.reason_ja);
    return {};
  }
  return {};
}

// What `--write-once` writes: the image, what it must be, the target and the job's name.
struct Plan {
  fs::path image;
  ExpectedImage expected;
  DeviceCandidate target;
  std::string job_id;
};

// The image the mode writes when `--image` does not name one: the shipping image in the cache or
// in the first developer folder, else the write-once table's entry for the built-in image.
fs::path chosen_image(std::span<const std::string> args, const std::optional<ResolvedIso>& identity) {
  if (auto image = options::option_value(args, options::image)) return fs::path(*image);
  if (identity) {
    if (const fs::path cached = fetch_iso::cache_iso_path_for(identity->filename); names_regular_file(cached))
      return cached;
    if (const auto folder = fetch_iso::developer_folder(); folder && names_regular_file(*folder / identity->filename))
      return *folder / identity->filename;
  }
  const auto candidates = write_once_candidates(catalog::active_iso().version);
  for (const auto& candidate : candidates)
    if (names_regular_file(candidate)) return candidate;
  return candidates.empty() ? fs::path() : candidates.back();
}

std::expected<Plan, std::string> plan_write_once(std::span<const std::string> args, const DeviceEnumerator& disks) {
  const Profile profile = profile::current_profile();
  std::optional<ResolvedIso> identity;
  if (profile == Profile::Purchaser) identity = KVIB_TRY(fetch_iso::fetch_shipping_identity());

  Plan plan;
  plan.image = chosen_image(args, identity);
  plan.expected = identity ? expected_from(*identity) : expected_from(catalog::active_iso());
  KVIB_TRY(check_image(plan.image, plan.expected));
  const auto listed = KVIB_TRY(with_error_text(disks.list()));
  const std::string catalog_json =
      identity ? shipping_manifest::shipping_catalog_json(*identity) : catalog::active_catalog_json();
  const MediaCatalog catalog = KVIB_TRY(with_error_text(MediaCatalog::parse_json(catalog_json)));

  if (!identity) {
    const auto sticks = designated_sticks(listed);
    if (sticks.size() != 1)
      return std::unexpected(text::fill("designated USB count {} (need 1). serial {}",
                                        {std::to_string(sticks.size()), settings::test_stick_serial}));
    plan.target = sticks.front();
    plan.job_id = "kvib-02-transit-1";
    return plan;
  }
  const auto serial = selected_serial_arg(args);
  if (!serial) return std::unexpected("purchaser write-once requires --select-serial <serial>");
  plan.target = KVIB_TRY(purchaser_target(listed, *serial, catalog));
  KVIB_TRY(not_dimmed_for_its_serial(listed, plan.target));
  plan.job_id = text::fill("kvib-purchaser-{}", {plan.target.serial});
  return plan;
}

}  // namespace

int write_once(std::span<const std::string> args, const DeviceEnumerator& disks, std::ostream& out,
               std::ostream& err) {
  const auto fail = [&](std::string_view message, int code) {
    err << message << '\n' << std::flush;
    return code;
  };
  const auto plan = plan_write_once(args, disks);
  if (!plan) return fail("write-once error: " + plan.error(), 4);
  const auto reply =
      send_write(write_job(plan->job_id, plan->image, plan->expected, plan->expected.size, plan->target));
  if (!reply) return fail("write-once error: " + reply.error(), 4);
  out << *reply << '\n' << std::flush;

  const auto event = protocol::parse_event(*reply);
  if (!event) return fail("write-once error: " + event.error(), 4);
  const auto* result = event->result();
  if (!result) return fail(unexpected_event(*event), 2);
  if (!result->ok) return fail(write_failed(*result), 2);
  if (!verified(*result, plan->expected.sha256))
    return fail("verify SHA mismatch or missing: " + render_optional(result->usb_sha256), 2);
  return 0;
}

}  // namespace kvib::write_once

namespace kvib {

void run_write_once() {
  std::exit(write_once::write_once(profile::process_arguments(), PlatformEnumerator{}, std::cout, std::cerr));
}

}  // namespace kvib
