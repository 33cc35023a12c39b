/*
 * Decides which USB disks may be written and whether a pick can be confirmed, and turns the result
 * into JSON. list_usb_rows_for gives each USB, non-system disk a row. It judges that row against
 * the built-in image's minimum with an ordered rule table, then adds the purchaser-only serial
 * rules over the whole list. build_confirm_gate_with_iso finds the picked row by exact serial and
 * hands the gate to a profile-specific verdict; only a verdict runs a validate request through the
 * helper's dispatcher over the same disk list. The phase becomes awaiting_confirm only when that
 * dry run names the expected serial, and then only a purchaser gate allows a write.
 */
#include "core/confirm_gate.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/catalog.hpp"
#include "core/catalog/builtin_images.hpp"
#include "core/device/mock_enumerator.hpp"
#include "core/helper.hpp"
#include "core/json.hpp"
#include "core/protocol.hpp"
#include "core/text.hpp"
#include "core/write.hpp"
#include "kvib/settings.hpp"

namespace kvib {

IsoInfo IsoInfo::from_resolved(const ResolvedIso& resolved) {
  return IsoInfo{resolved.media_id, resolved.filename, resolved.size, resolved.sha256};
}

// Each overload first replaces out with a fresh object, so whatever it held is discarded, then
// writes every key in one fixed order.
void to_json(json::Value& out, const IsoInfo& iso) {
  out = json::Value::object();
  out["media_id"] = iso.media_id;
  out["filename"] = iso.filename;
  out["size"] = iso.size;
  out["sha256"] = iso.sha256;
}

void to_json(json::Value& out, const UsbRow& row) {
  out = json::Value::object();
  out["vendor"] = row.vendor;
  out["product"] = row.product;
  out["serial"] = row.serial;
  out["size"] = row.size;
  out["size_label"] = row.size_label;
  out["eligible"] = row.eligible;
  // reason_ja is null exactly when eligible is true, because every place in this file that builds
  // a row sets eligible as its negation.
  out["reason_ja"] = json::nullable(row.reason_ja);
  out["is_designated"] = row.is_designated;
  out["disk_name"] = json::nullable(row.disk_name);
  out["diskseq"] = json::nullable(row.diskseq);
}

void to_json(json::Value& out, const ConfirmGate& gate) {
  out = json::Value::object();
  out["phase"] = gate.phase;
  out["profile"] = gate.profile;
  out["iso"] = gate.iso;
  out["usb"] = gate.usb;
  out["designated_present"] = gate.designated_present;
  // selected goes through the UsbRow overload too, and build_confirm_gate_with_iso copies it from
  // a row of usb, so its JSON equals that row's entry.
  out["selected"] = json::nullable(gate.selected);
  out["can_confirm"] = gate.can_confirm;
  out["confirm_copy"] = json::nullable(gate.confirm_copy);
  out["resolved_serial"] = json::nullable(gate.resolved_serial);
  out["helper_error"] = json::nullable(gate.helper_error);
  out["message"] = gate.message;
  out["write_started"] = gate.write_started;
  out["write_allowed"] = gate.write_allowed;
}

}  // namespace kvib

namespace kvib::confirm_gate {

namespace {

// Reasons a row cannot be picked.
constexpr std::string_view reason_work_ssd = "作業用SSDのため対象外です";
constexpr std::string_view reason_system = "システムディスクのため選択できません";
constexpr std::string_view reason_not_usb = "USB記憶装置ではありません";
constexpr std::string_view reason_too_small = "容量が不足しています";
// reason_too_large is the rule table's catch-all: a USB, non-system disk that is not too small yet
// fails in_bounds can only be above settings::max_stick_bytes.
constexpr std::string_view reason_too_large = "容量が上限を超えています";

// Purchaser texts.
constexpr std::string_view purchaser_pick_one = "書き込むUSBメモリを選んでください。";
constexpr std::string_view purchaser_pick_other = "このUSBには書き込めません。別のUSBメモリを選んでください。";
constexpr std::string_view purchaser_ready = "ISOとUSBの準備ができました。内容を確認して書き込みを開始できます。";
constexpr std::string_view purchaser_checking = "選択したUSBを確認しています…";
constexpr std::string_view purchaser_confirm_copy =
    "このUSBの内容はすべて消去されます。\n\nZelkorの起動USBを作成しますか？";

// Lab texts. Vendor and product of the designated stick appear only in the not-found message.
constexpr std::string_view lab_pick_designated = "指定USBは接続されています。一覧から選択してください。";
// lab_verdict fills the three slots in order with the designated vendor, the designated product
// and settings::test_stick_serial.
constexpr std::string_view lab_not_found = "指定USB（{} {} / シリアル {}）が見つかりません。";
// is_designated never compares vendor or product, so a stick with the test serial and size counts
// whatever it reports.
constexpr std::string_view designated_vendor = "TDKMedia";
constexpr std::string_view designated_product = "Transit";
constexpr std::string_view lab_ready = "指定USBを認識しました。最終確認画面です。書込は開始していません。";
constexpr std::string_view lab_confirm_copy = "このUSBは消去されます。開始しますか？";

// The validate request's fixed parts. Nothing opens the image path: validate never reaches a backend.
constexpr std::string_view dry_run_job_id = "confirm-gate";
constexpr std::string_view dry_run_image_path = "/var/empty/kvib-confirm-gate.iso";

// Steps that no input can make fail; a failure is a bug in this program, not a state to show.
[[noreturn]] void programming_error(std::string_view what) {
  // %.*s with an explicit length is used because a string_view need not end in a null byte.
  std::fprintf(stderr, "confirm gate: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// The catalog is parsed afresh on every call, so list_usb_rows_for fetches the minimum once per
// list; a catalog that fails to parse aborts.
std::uint64_t builtin_min_usb_bytes(Profile profile) {
  const auto catalog = MediaCatalog::parse_json(catalog::active_catalog_json_for(profile));
  if (!catalog) programming_error("active catalog");
  return catalog->min_usb_bytes;
}

// Holds a reference to the device, so it lives only for the one reason_for call inside row_for.
struct RowFacts {
  const DeviceCandidate& device;
  std::uint64_t min_bytes;

  // Both the flag and the bus must say USB: a USB-flagged disk on SATA fails, and so does a
  // Bus::Usb disk flagged non-USB.
  bool usb() const { return device.is_usb && device.bus == Bus::Usb; }
  bool in_bounds() const {
    // Both bounds are inclusive: a stick of exactly the minimum or exactly
    // settings::max_stick_bytes is in bounds, and one byte outside either is not.
    return !device.is_system && usb() && min_bytes <= device.size && device.size <= settings::max_stick_bytes;
  }
};

// The first rule that holds gives the reason; the work SSD beats even a disk in bounds.
struct ReasonRule {
  bool (*holds)(const RowFacts&);
  std::optional<std::string_view> reason;
};
// Order decides the reason. The work SSD's serial wins over everything, even a system disk; an
// in-bounds disk stops next with no reason; then system, non-USB and too small are tried in turn.
// A 1-byte system disk therefore says system, and a 1-byte USB-flagged NVMe disk says not USB
// rather than too small.
const ReasonRule reason_rules[] = {
    {[](const RowFacts& f) { return f.device.serial == settings::lab_ssd_serial; }, reason_work_ssd},
    {[](const RowFacts& f) { return f.in_bounds(); }, std::nullopt},
    {[](const RowFacts& f) { return f.device.is_system; }, reason_system},
    {[](const RowFacts& f) { return !f.usb(); }, reason_not_usb},
    {[](const RowFacts& f) { return f.device.size < f.min_bytes; }, reason_too_small},
    {[](const RowFacts&) { return true; }, reason_too_large},
};

// A rule whose reason is nullopt ends the search with no reason, which makes the row eligible; a
// matched reason is copied into an owned string.
std::optional<std::string> reason_for(const RowFacts& facts) {
  for (const auto& rule : reason_rules)
    if (rule.holds(facts)) return rule.reason ? std::optional<std::string>(*rule.reason) : std::nullopt;
  return std::nullopt;
}

// The bus is not looked at: a designated stick behind another bus is still recognised.
bool is_designated(const DeviceCandidate& device) {
  // Only an exact serial and an exact size count: settings::test_stick_size plus one byte is not
  // designated, and neither is a system disk or a disk whose is_usb flag is false.
  return !device.is_system && device.is_usb && device.serial == settings::test_stick_serial &&
         device.size == settings::test_stick_size;
}

// Only the is_usb flag is read, so a USB-flagged disk on SATA still gets a row, which the rule
// table then marks not USB.
bool listed(const DeviceCandidate& device) { return device.is_usb && !device.is_system; }

// Another USB disk of the list that the helper could take for `devices[at]` by its serial: the
// same serial with the same size, or the same serial on a disk listed before it (the write finds
// the first disk with the serial). Sticks without a serial are judged by their own rule.
bool shares_serial(const std::vector<DeviceCandidate>& devices, std::size_t at) {
  const DeviceCandidate& device = devices[at];
  // Other disks count whenever their is_usb flag is set, including system disks that get no row.
  // Serials compare byte for byte, so "S1" and "S1 " differ. With S1 at 16 GB listed before S1 at
  // 32 GB, the first is not shared, because the other is larger and listed after it. The second is
  // shared, because the first is listed before it.
  for (std::size_t i = 0; i < devices.size(); ++i)
    if (i != at && devices[i].is_usb && devices[i].serial == device.serial &&
        (devices[i].size == device.size || i < at))
      return true;
  return false;
}

// Vendor, product and serial come from the candidate's own fields, while disk_name and diskseq
// come from its identity.
UsbRow row_for(const DeviceCandidate& device, std::uint64_t min_bytes, Profile profile) {
  UsbRow row;
  row.vendor = device.vendor;
  row.product = device.product;
  row.serial = device.serial;
  row.size = device.size;
  row.size_label = device::size_label(device.size);
  row.reason_ja = reason_for(RowFacts{device, min_bytes});
  // The no-serial rule runs only after the table found no reason and only for purchasers. A
  // too-small stick without a serial therefore says too small, and a lab stick without a serial
  // stays eligible.
  if (!row.reason_ja && profile == Profile::Purchaser && identity::has_no_serial(device.serial))
    row.reason_ja = std::string(reason_no_serial);
  row.eligible = !row.reason_ja;
  row.is_designated = is_designated(device);
  row.disk_name = device.identity.mac_bsd_name;
  row.diskseq = device.identity.diskseq;
  return row;
}

// read_answer always sets exactly one of the two fields.
struct DryRun {
  std::optional<std::string> resolved_serial;
  std::optional<std::string> helper_error;
};

// The job carries the gate's digest and size and the target's identity rather than its listed
// fields, so the helper judges the identity and the digest's shape; an image digest of "abc" comes
// back as a protocol error.
HelperRequest validate_request(const DeviceCandidate& target, const IsoInfo& iso) {
  WriteJob job;
  job.job_id = dry_run_job_id;
  job.image_path = dry_run_image_path;
  job.expected_sha256 = iso.sha256;
  job.expected_size = iso.size;
  job.write_mode = catalog::iso_write_mode;
  job.target = target.identity;
  job.confirmed_label = target.display_name();
  job.dry_run = true;
  return HelperRequest{1, HelperCommand{HelperCommand::Validate{std::move(job)}}};
}

// An event that is not a result gets a fixed error text. A refusal, or an ok result without a
// resolved device, becomes "code: message", with a missing code rendered as Protocol and a missing
// message as empty.
DryRun read_answer(const HelperEvent& event) {
  const auto* result = event.result();
  if (!result) return {std::nullopt, "unexpected helper event"};
  if (result->ok && result->resolved_device) return {result->resolved_device->serial, std::nullopt};
  return {std::nullopt, text::fill("{}: {}", {render(result->error.value_or(ErrorCode::Protocol)),
                                             result->message.value_or("")})};
}

// The helper's own target check for one disk, run in-process over exactly the gate's disk list.
DryRun dry_run(const DeviceCandidate& target, const std::vector<DeviceCandidate>& devices, const IsoInfo& iso) {
  // The request is built here from fixed parts, so a serialisation failure aborts instead of
  // reaching the gate.
  const auto request = protocol::request_to_json(validate_request(target, iso));
  if (!request) programming_error("request json");
  // The helper's source holds every disk passed to the gate, including disks without rows, so
  // another disk whose identity matches the target makes the helper report ambiguity.
  const MockEnumerator source(devices);
  RealDeviceBackend backend;
  return read_answer(helper::dispatch_json_with_writer(*request, source, backend));
}

// Searches the whole list, not just listed disks, and compares exactly. If a non-USB disk with the
// picked serial comes first, it becomes the target and the helper reports an identity mismatch.
const DeviceCandidate* first_with_serial(const std::vector<DeviceCandidate>& devices, std::string_view serial) {
  for (const auto& d : devices)
    if (d.serial == serial) return &d;
  return nullptr;
}

// Unlike first_with_serial, this considers only listed disks, so a non-USB twin listed earlier is
// skipped and the listed designated stick is targeted.
const DeviceCandidate* first_designated_target(const std::vector<DeviceCandidate>& devices) {
  for (const auto& d : devices)
    if (listed(d) && d.serial == settings::test_stick_serial && d.size == settings::test_stick_size) return &d;
  return nullptr;
}

// Comparison is exact: a pick with a trailing blank or in another letter case selects nothing, and
// with duplicate serials the first row wins.
const UsbRow* first_row_with_serial(const std::vector<UsbRow>& rows, std::string_view serial) {
  for (const auto& row : rows)
    if (row.serial == serial) return &row;
  return nullptr;
}

// Phase, message and confirm copy; the dry run's answer is copied into the gate whatever it says.
struct Verdict {
  // phase and confirm_copy view constants of this file; build_confirm_gate_with_iso copies them
  // into owned strings.
  std::string_view phase;
  std::string message;
  std::optional<std::string_view> confirm_copy;
  // Set only when a dry run actually ran, so a pick that fails earlier leaves resolved_serial and
  // helper_error null.
  std::optional<DryRun> dry_run;
};

Verdict enumerating(std::string message, std::optional<DryRun> ran = std::nullopt) {
  return {phase_enumerating, std::move(message), std::nullopt, std::move(ran)};
}

// The resolved serial must equal the expected one byte for byte, and any helper error fails the
// check.
bool names(const DryRun& ran, std::string_view serial) {
  return !ran.helper_error && ran.resolved_serial && *ran.resolved_serial == serial;
}

// Checks run in order: no selected row, then an ineligible row, then the dry run. Shared-serial
// and serial-less rows are ineligible, so they never reach the dry run. The target is the first
// disk of the whole list with the serial, which may differ from the disk behind the picked row.
Verdict purchaser_verdict(const ConfirmGate& gate, const std::vector<DeviceCandidate>& devices,
                          const std::string& serial) {
  if (!gate.selected) return enumerating(std::string(purchaser_pick_one));
  if (!gate.selected->eligible) return enumerating(std::string(purchaser_pick_other));
  const DeviceCandidate* target = first_with_serial(devices, serial);
  if (!target) return enumerating(std::string(purchaser_checking));
  DryRun ran = dry_run(*target, devices, gate.iso);
  // A refused dry run keeps the gate enumerating with the checking message, but its error is still
  // carried into the gate.
  if (!names(ran, serial)) return enumerating(std::string(purchaser_checking), std::move(ran));
  return {phase_awaiting_confirm, std::string(purchaser_ready), purchaser_confirm_copy, std::move(ran)};
}

Verdict lab_verdict(const ConfirmGate& gate, const std::vector<DeviceCandidate>& devices) {
  // Only an eligible designated row counts. A designated stick on another bus is designated but
  // not USB, so it is no usable pick.
  const bool picked_designated = gate.selected && gate.selected->eligible && gate.selected->is_designated;
  if (!picked_designated) {
    // designated_present also counts ineligible designated rows, so such a stick yields the
    // pick-designated message rather than not-found.
    if (gate.designated_present) return enumerating(std::string(lab_pick_designated));
    return enumerating(
        text::fill(lab_not_found, {designated_vendor, designated_product, settings::test_stick_serial}));
  }
  // With two designated sticks, the first listed one is the target and the helper sees both, so it
  // reports ambiguity.
  const DeviceCandidate* target = first_designated_target(devices);
  if (!target) return enumerating(std::string(lab_pick_designated));
  DryRun ran = dry_run(*target, devices, gate.iso);
  if (!names(ran, settings::test_stick_serial)) return enumerating(std::string(lab_pick_designated), std::move(ran));
  return {phase_awaiting_confirm, std::string(lab_ready), lab_confirm_copy, std::move(ran)};
}

}  // namespace

// No shared-serial check runs here, since one disk alone has nothing to share a serial with.
UsbRow usb_row_for(const DeviceCandidate& device, Profile profile) {
  return row_for(device, builtin_min_usb_bytes(profile), profile);
}

// One minimum for the whole list, so every row is measured against the same image.
std::vector<UsbRow> list_usb_rows_for(const std::vector<DeviceCandidate>& devices, Profile profile) {
  // Unlisted disks get no row, but the whole list is still passed to shares_serial, which looks at
  // every USB-flagged disk.
  const std::uint64_t min_bytes = builtin_min_usb_bytes(profile);
  std::vector<UsbRow> rows;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (!listed(devices[i])) continue;
    UsbRow row = row_for(devices[i], min_bytes, profile);
    // The shared-serial reason only replaces an eligible purchaser row, so an earlier reason such
    // as too small keeps priority.
    if (row.eligible && profile == Profile::Purchaser && shares_serial(devices, i)) {
      row.reason_ja = std::string(reason_shared_serial);
      row.eligible = false;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

ConfirmGate build_confirm_gate(const std::vector<DeviceCandidate>& devices,
                               const std::optional<std::string>& selected_serial) {
  // The profile is read at each call, so environment changes between calls take effect.
  return build_confirm_gate_for(devices, selected_serial, profile::current_profile());
}

ConfirmGate build_confirm_gate_for(const std::vector<DeviceCandidate>& devices,
                                   const std::optional<std::string>& selected_serial, Profile profile) {
  // The catalog's version becomes the gate's media_id.
  const ActiveIso active = catalog::active_iso_for(profile);
  return build_confirm_gate_with_iso(devices, selected_serial, profile,
                                     IsoInfo{active.version, active.filename, active.size, active.sha256});
}

ConfirmGate build_confirm_gate_with_iso(const std::vector<DeviceCandidate>& devices,
                                        const std::optional<std::string>& selected_serial, Profile profile,
                                        IsoInfo iso) {
  ConfirmGate gate;
  gate.profile = profile::text(profile);
  gate.iso = std::move(iso);
  gate.usb = list_usb_rows_for(devices, profile);
  // True when any row is designated, eligible or not.
  for (const auto& row : gate.usb) gate.designated_present = gate.designated_present || row.is_designated;
  // A pick that matches no row leaves selected empty, which both verdicts treat as no pick.
  if (selected_serial)
    if (const UsbRow* row = first_row_with_serial(gate.usb, *selected_serial)) gate.selected = *row;

  // The empty fallback is never searched: purchaser_verdict returns before looking up a target
  // whenever nothing was selected.
  Verdict verdict = profile == Profile::Purchaser ? purchaser_verdict(gate, devices, selected_serial.value_or(""))
                                                  : lab_verdict(gate, devices);
  gate.phase = verdict.phase;
  gate.message = std::move(verdict.message);
  if (verdict.confirm_copy) gate.confirm_copy = std::string(*verdict.confirm_copy);
  // The dry run's outcome is copied even when the verdict stays enumerating, so a refusal shows up
  // as helper_error.
  if (verdict.dry_run) {
    gate.resolved_serial = std::move(verdict.dry_run->resolved_serial);
    gate.helper_error = std::move(verdict.dry_run->helper_error);
  }
  gate.can_confirm = gate.phase == phase_awaiting_confirm;
  // A lab gate can reach awaiting_confirm and can_confirm, but it never allows a write, and
  // write_started is never set here.
  gate.write_allowed = gate.can_confirm && profile == Profile::Purchaser;
  gate.write_started = false;
  return gate;
}

// Each builds a json::Value from the struct and prints it; the key order is the one the to_json
// overloads write, as the JSON tests pin.
std::string to_json_compact(const IsoInfo& iso) { return json::compact(json::Value(iso)); }
std::string to_json_compact(const UsbRow& row) { return json::compact(json::Value(row)); }
std::string to_json_compact(const ConfirmGate& gate) { return json::compact(json::Value(gate)); }
std::string to_json_pretty(const IsoInfo& iso) { return json::pretty(json::Value(iso)); }
std::string to_json_pretty(const UsbRow& row) { return json::pretty(json::Value(row)); }
std::string to_json_pretty(const ConfirmGate& gate) { return json::pretty(json::Value(gate)); }

}  // namespace kvib::confirm_gate
