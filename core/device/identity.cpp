/*
 * Defines the disk identity: Bus names for JSON and diagnostics, a stable id, diagnostic and JSON
 * forms, and the check that finds the single live disk a confirmed identity names. The stable id
 * comes from the serial, else both USB ids, else the sanitized texts. revalidate_against_live
 * counts matches over the whole live list first. Only then does it check the single match's disk
 * sequence number, system flags and USB flags in that order, each with its own error.
 */
#include "core/device/identity.hpp"

#include <array>
#include <cstdio>

#include "core/debug_form.hpp"
#include "core/device.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace kvib {

namespace {

// Indexed by Bus.
constexpr std::array<std::string_view, 5> bus_json_names{"usb", "sata", "nvme", "thunderbolt", "other"};
// Both tables hold one name per Bus value, in declaration order, because json_name, render and the
// reader index them by the enum's value.
constexpr std::array<std::string_view, 5> bus_diagnostic_names{"Usb", "Sata", "Nvme", "Thunderbolt", "Other"};

// The keys of a DeviceIdentity object, given to Fields::open along with the type's name.
constexpr std::string_view identity_keys[] = {"scheme",   "serial",     "vendor", "product",
                                              "vendor_id", "product_id", "size",   "bus",
                                              "is_system", "win_disk_number", "mac_bsd_name", "diskseq"};

std::string hex4(std::uint16_t v) {
  char buf[8];
  // Pads to four lowercase hex digits, so 0xab becomes "00ab".
  std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(v));
  return buf;
}

// c | 0x20 folds ASCII upper case onto lower case, so one range covers both cases. Bytes at or
// above 0x80 never land in it.
bool is_ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// A live disk is the target when both are on USB with the same size, and then the target's
// serial is the live one byte for byte; a target without a serial matches only a live disk
// without one that has its USB vendor and product ids (which it must have) and its vendor and
// product texts.
bool matches(const DeviceIdentity& target, const DeviceIdentity& live) {
  // Only a USB disk on both sides can match, so a target whose bus is not USB never names a live
  // disk.
  if (target.bus != Bus::Usb || live.bus != Bus::Usb) return false;
  if (target.size != live.size) return false;
  // With a serial, only the serial and the size decide; differing vendor or product texts still
  // match.
  if (!target.serial.empty()) return live.serial == target.serial;
  // target.vendor_id must be present, or two disks that both lack ids would match on the absent
  // optionals. product_id is only compared for equality.
  return live.serial.empty() && target.vendor_id && live.vendor_id == target.vendor_id &&
         live.product_id == target.product_id && live.vendor == target.vendor && live.product == target.product;
}

}  // namespace

std::string_view json_name(Bus bus) { return bus_json_names[static_cast<std::size_t>(bus)]; }
std::string render(Bus bus) { return std::string(bus_diagnostic_names[static_cast<std::size_t>(bus)]); }

DeviceIdentity DeviceIdentity::make(std::string serial, std::string vendor, std::string product, std::uint64_t size,
                                    Bus bus, bool is_system) {
  DeviceIdentity id;
  // Every optional field keeps its empty default.
  id.scheme = "kvib-1";
  id.serial = std::move(serial);
  id.vendor = std::move(vendor);
  id.product = std::move(product);
  id.size = size;
  id.bus = bus;
  id.is_system = is_system;
  return id;
}

std::string DeviceIdentity::stable_id() const {
  // The serial is used verbatim, not sanitized: "ABC" gives "usb:serial:ABC".
  if (!serial.empty()) return "usb:serial:" + serial;
  // Both ids must be present, and either one missing falls through to the anon form. For example
  // vid 0x1234, pid 0xab and size 1000 give "usb:weak:1234:00ab:1000".
  if (vendor_id && product_id)
    return "usb:weak:" + hex4(*vendor_id) + ":" + hex4(*product_id) + ":" + std::to_string(size);
  // The texts are sanitized, so a vendor "My Disk" becomes "My_Disk".
  return "usb:anon:" + identity::sanitize(vendor) + ":" + identity::sanitize(product) + ":" + std::to_string(size);
}

std::string render(const DeviceIdentity& id) {
  return debug::Record("DeviceIdentity")
      .field("scheme", debug::render(id.scheme))
      .field("serial", debug::render(id.serial))
      .field("vendor", debug::render(id.vendor))
      .field("product", debug::render(id.product))
      .field("vendor_id", render_optional(id.vendor_id))
      .field("product_id", render_optional(id.product_id))
      .field("size", debug::render(id.size))
      .field("bus", render(id.bus))
      .field("is_system", debug::render(id.is_system))
      .field("win_disk_number", render_optional(id.win_disk_number))
      .field("mac_bsd_name", render_optional(id.mac_bsd_name))
      .field("diskseq", render_optional(id.diskseq))
      .finish();
}

// A Bus is written as its lowercase JSON name, such as "usb".
void to_json(json::Value& out, Bus bus) { out = json_name(bus); }

void to_json(json::Value& out, const DeviceIdentity& id) {
  out = json::Value::object();
  out["scheme"] = id.scheme;
  out["serial"] = id.serial;
  out["vendor"] = id.vendor;
  out["product"] = id.product;
  out["vendor_id"] = json::nullable(id.vendor_id);
  out["product_id"] = json::nullable(id.product_id);
  out["size"] = id.size;
  out["bus"] = id.bus;
  out["is_system"] = id.is_system;
  out["win_disk_number"] = json::nullable(id.win_disk_number);
  out["mac_bsd_name"] = json::nullable(id.mac_bsd_name);
  out["diskseq"] = json::nullable(id.diskseq);
}

namespace identity {

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // The loop steps one whole character at a time, so a multibyte character yields a single "_":
    // "é1" becomes "_1".
    const std::size_t len = text::char_length_at(text);
    const auto c = static_cast<unsigned char>(text[0]);
    out += (len == 1 && is_ascii_alnum(c)) ? static_cast<char>(c) : '_';
    text.remove_prefix(len);
  }
  return out;
}

bool has_no_serial(std::string_view serial) { return text::trim_white_space(serial).empty(); }

std::expected<DeviceCandidate, Error> revalidate_against_live(const DeviceIdentity& target,
                                                              std::span<const DeviceCandidate> live) {
  // Every match is counted instead of stopping at the first, so a second match shows up as
  // ambiguity. match keeps the first one.
  const DeviceCandidate* match = nullptr;
  std::size_t count = 0;
  for (const auto& candidate : live) {
    if (!matches(target, candidate.identity)) continue;
    if (++count == 1) match = &candidate;
  }
  // An empty list means no disk is listed at all, which is reported as gone rather than as a
  // mismatch.
  if (count == 0) return std::unexpected(live.empty() ? Error::DeviceGone() : Error::DeviceIdentityMismatch());
  if (count > 1) return std::unexpected(Error::DeviceAmbiguous());
  // This check runs only once the match is unique. An absent diskseq on the live disk also differs
  // from the target's number.
  if (target.diskseq && match->identity.diskseq != target.diskseq)
    return std::unexpected(Error::DeviceIdentityMismatch());
  // Both the candidate's copy and its identity's flag are checked, because a candidate read from
  // JSON may carry copies that differ.
  if (match->is_system || match->identity.is_system) return std::unexpected(Error::RejectedSystem());
  // matches already required identity.bus to be Usb, so this line checks the candidate's own
  // copies.
  if (!match->is_usb || match->bus != Bus::Usb) return std::unexpected(Error::RejectedNotUsb());
  // Returns a copy of the live candidate, not the target.
  return *match;
}

}  // namespace identity
}  // namespace kvib

namespace kvib::json {

Read<Bus> Reader<Bus>::read(const Value& v) {
  // read_name yields the text's position in bus_json_names, which by the table's order is the enum
  // value.
  const auto index = KVIB_TRY(read_name(v, bus_json_names));
  return static_cast<Bus>(index);
}

Read<DeviceIdentity> Reader<DeviceIdentity>::read(const Value& v) {
  const auto f = KVIB_TRY(Fields::open(v, "DeviceIdentity", identity_keys));
  DeviceIdentity id;
  id.scheme = KVIB_TRY(f.required<std::string>("scheme"));
  id.serial = KVIB_TRY(f.required<std::string>("serial"));
  id.vendor = KVIB_TRY(f.required<std::string>("vendor"));
  id.product = KVIB_TRY(f.required<std::string>("product"));
  // The USB ids, window number, device name and disk sequence number are optional keys. All other
  // keys are required.
  id.vendor_id = KVIB_TRY(f.optional<std::uint16_t>("vendor_id"));
  id.product_id = KVIB_TRY(f.optional<std::uint16_t>("product_id"));
  id.size = KVIB_TRY(f.required<std::uint64_t>("size"));
  id.bus = KVIB_TRY(f.required<Bus>("bus"));
  id.is_system = KVIB_TRY(f.required<bool>("is_system"));
  id.win_disk_number = KVIB_TRY(f.optional<std::uint32_t>("win_disk_number"));
  id.mac_bsd_name = KVIB_TRY(f.optional<std::string>("mac_bsd_name"));
  id.diskseq = KVIB_TRY(f.optional<std::uint64_t>("diskseq"));
  return id;
}

}  // namespace kvib::json
