// What recognises one disk across two listings, and the re-validation that finds the one live
// disk a confirmed identity names.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_fwd.hpp"

namespace kvib {

// The bus a disk hangs on.
enum class Bus : std::uint8_t { Usb, Sata, Nvme, Thunderbolt, Other };

// The JSON text ("usb") and the diagnostic name (`Usb`).
std::string_view json_name(Bus bus);
std::string render(Bus bus);

struct DeviceIdentity {
  std::string scheme;  // "kvib-1" for every identity this system builds; carried, never checked
  std::string serial;  // USB serial as read; empty makes a weak identity
  std::string vendor;
  std::string product;
  std::optional<std::uint16_t> vendor_id;
  std::optional<std::uint16_t> product_id;
  std::uint64_t size = 0;
  Bus bus = Bus::Other;
  bool is_system = false;
  std::optional<std::uint32_t> win_disk_number;  // never set here; carried and written as null
  std::optional<std::string> mac_bsd_name;       // on Linux: the kernel's whole-disk name ("sdb")
  // The kernel's disk sequence number: new for every disk the kernel sets up, so a stick pulled
  // and another plugged in under the same name and device number is told apart.
  std::optional<std::uint64_t> diskseq;

  // An identity of scheme "kvib-1" with every optional field absent.
  static DeviceIdentity make(std::string serial, std::string vendor, std::string product, std::uint64_t size,
                             Bus bus, bool is_system);

  // "usb:serial:<serial>", else "usb:weak:<vid>:<pid>:<size>" with both ids, else
  // "usb:anon:<vendor>:<product>:<size>" with sanitized texts.
  std::string stable_id() const;

  bool operator==(const DeviceIdentity&) const = default;
};

// `DeviceIdentity { scheme: "kvib-1", ... }`.
std::string render(const DeviceIdentity& identity);
void to_json(json::Value& out, const DeviceIdentity& identity);
void to_json(json::Value& out, Bus bus);

struct DeviceCandidate;

namespace identity {

// Each character that is not an ASCII letter or digit becomes one "_".
std::string sanitize(std::string_view text);

// A serial that is empty once white space is trimmed from its ends tells no stick apart: the gate
// dims such a purchaser stick, and neither the window's write nor the helper's preflight takes it.
bool has_no_serial(std::string_view serial);

// The one live disk that `target` names, or DeviceGone (empty list), DeviceIdentityMismatch (no
// match), DeviceAmbiguous (several), RejectedSystem or RejectedNotUsb (the single match may not be
// written). Matching compares the target with each candidate's identity only; a target that
// carries a disk sequence number is that one disk, so a single match with another number (or
// none) is a mismatch too.
[[nodiscard]] std::expected<DeviceCandidate, Error> revalidate_against_live(const DeviceIdentity& target,
                                                              std::span<const DeviceCandidate> live);

}  // namespace identity
}  // namespace kvib

namespace kvib::json {
template <>
struct Reader<Bus> {
  [[nodiscard]] static Read<Bus> read(const Value& v);
};
template <>
struct Reader<DeviceIdentity> {
  [[nodiscard]] static Read<DeviceIdentity> read(const Value& v);
};
}  // namespace kvib::json
