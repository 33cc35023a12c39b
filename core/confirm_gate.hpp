// The confirmation gate: what the application shows and decides before a write. From a disk
// list, an optional picked serial, a run profile and an image summary it lists the USB disks with
// a verdict and a Japanese reason each, and lets a pick be confirmed only after the helper's own
// target check, run in-process against exactly that disk list, has named the picked disk.
//
// Every call computes the gate afresh; nothing is kept and no device is touched. Nothing fails:
// every problem ends up in a row's `reason_ja`, the gate's `message` or its `helper_error`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/device.hpp"
#include "core/json_fwd.hpp"
#include "core/profile.hpp"
#include "core/shipping_manifest.hpp"

namespace kvib {

// The image the gate shows.
struct IsoInfo {
  std::string media_id;  // version label, such as "37-N"
  std::string filename;
  std::uint64_t size = 0;
  std::string sha256;  // as the source gave it; the dry run's shape check judges it

  // The shipping identity without its link.
  static IsoInfo from_resolved(const ResolvedIso& resolved);

  bool operator==(const IsoInfo&) const = default;
};

// One listed USB disk and whether it may be picked.
struct UsbRow {
  std::string vendor;
  std::string product;
  std::string serial;
  std::uint64_t size = 0;
  std::string size_label;
  bool eligible = false;                 // exactly when `reason_ja` is absent
  std::optional<std::string> reason_ja;  // why the disk cannot be picked
  bool is_designated = false;            // the designated lab test stick
  // Which disk this is right now: the kernel's name for it and its disk sequence number, which
  // changes with every new medium behind the name. Two sticks of one batch can share all the rest.
  std::optional<std::string> disk_name;
  std::optional<std::uint64_t> diskseq;

  bool operator==(const UsbRow&) const = default;
};

// The gate. Only a purchaser gate that reached "awaiting_confirm" allows a write.
struct ConfirmGate {
  std::string phase;    // "enumerating" or "awaiting_confirm"
  std::string profile;  // "purchaser" or "lab"
  IsoInfo iso;
  std::vector<UsbRow> usb;
  bool designated_present = false;
  std::optional<UsbRow> selected;
  bool can_confirm = false;
  std::optional<std::string> confirm_copy;
  std::optional<std::string> resolved_serial;  // the disk the dry run named
  std::optional<std::string> helper_error;     // why the dry run did not name one
  std::string message;
  bool write_started = false;
  bool write_allowed = false;

  bool operator==(const ConfirmGate&) const = default;
};

// Every key in table order, an absent value as null.
void to_json(json::Value& out, const IsoInfo& iso);
void to_json(json::Value& out, const UsbRow& row);
void to_json(json::Value& out, const ConfirmGate& gate);

}  // namespace kvib

namespace kvib::confirm_gate {

inline constexpr std::string_view phase_enumerating = "enumerating";
inline constexpr std::string_view phase_awaiting_confirm = "awaiting_confirm";

// Reasons of purchaser rows that no pick could confirm: the helper finds the stick by its serial
// alone, so a stick without one, or with one another stick reports too, is never written.
inline constexpr std::string_view reason_no_serial = "シリアル番号がないため選択できません";
inline constexpr std::string_view reason_shared_serial = "同じシリアル番号のUSBが複数接続されているため選択できません";

// The row of one disk. Sizes are measured against the minimum of the built-in image that the
// profile and the lab switches choose right now, not against the gate's image. A purchaser stick
// that would be eligible but has no serial (empty after trimming) says so instead: the write
// finds its stick by the serial.
UsbRow usb_row_for(const DeviceCandidate& device, Profile profile);

// The rows of every disk that is USB and not a system disk, in list order; other disks get none.
// A purchaser row that would be eligible is not when another USB disk of the whole list has its
// serial, byte for byte, with the same size or listed before it: no pick of it could be written.
std::vector<UsbRow> list_usb_rows_for(const std::vector<DeviceCandidate>& devices, Profile profile);

// The gate for the profile that `profile::current_profile` gives at this moment.
ConfirmGate build_confirm_gate(const std::vector<DeviceCandidate>& devices,
                               const std::optional<std::string>& selected_serial);

// The gate showing the built-in image that the profile and the lab switches choose.
ConfirmGate build_confirm_gate_for(const std::vector<DeviceCandidate>& devices,
                                   const std::optional<std::string>& selected_serial, Profile profile);

// The gate itself. A usable pick is dry-run through the helper's dispatcher (a validate request
// over a device source holding exactly `devices`, with the refusing backend behind it) before
// the gate moves to "awaiting_confirm".
ConfirmGate build_confirm_gate_with_iso(const std::vector<DeviceCandidate>& devices,
                                        const std::optional<std::string>& selected_serial, Profile profile,
                                        IsoInfo iso);

// The page's form (compact) and the command line's (indented by two spaces).
std::string to_json_compact(const IsoInfo& iso);
std::string to_json_compact(const UsbRow& row);
std::string to_json_compact(const ConfirmGate& gate);
std::string to_json_pretty(const IsoInfo& iso);
std::string to_json_pretty(const UsbRow& row);
std::string to_json_pretty(const ConfirmGate& gate);

}  // namespace kvib::confirm_gate
