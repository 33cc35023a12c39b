/*
 * Implements the disk listing record: building a candidate from an identity, its display name and
 * size label, its diagnostic and JSON forms, and reading it back from JSON. from_identity derives
 * every copied field from the identity. A JSON read takes each field from its own key, so the
 * copies it yields need not agree with the nested identity.
 */
#include "core/device.hpp"

#include <charconv>

#include "core/debug_form.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace kvib {

namespace {

// The keys of a DeviceCandidate object, given to Fields::open along with the type's name.
constexpr std::string_view candidate_keys[] = {"id",        "vendor", "product", "serial", "size",
                                               "bus",       "is_system", "is_usb", "identity"};

// The middle dot between the parts of a display name.
constexpr std::string_view separator = " \u00B7 ";

struct ProtocolName {
  std::string_view text;
  Bus bus;
};
// Several spellings map to one bus. Lookup compares each entry exactly against the lowercased
// protocol, so every entry must be lowercase.
constexpr ProtocolName protocol_names[] = {
    {"usb", Bus::Usb},   {"sata", Bus::Sata},         {"serial-ata", Bus::Sata},
    {"nvme", Bus::Nvme}, {"pcie", Bus::Nvme},         {"pci-express", Bus::Nvme},
    {"thunderbolt", Bus::Thunderbolt},
};

std::string one_decimal(double value, std::string_view unit) {
  // to_chars rounds the exact binary value, an exact tie going to the even digit, and unlike
  // printf it ignores the locale, so a window that sets one still shows "14.9 GiB".
  char buf[64];
  // Fixed notation with one decimal. The largest label, 2^64 - 1 bytes in GiB, is about
  // 17179869184.0, which fits the buffer.
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1).ptr;
  return std::string(buf, end) + " " + std::string(unit);
}

}  // namespace

DeviceCandidate DeviceCandidate::from_identity(DeviceIdentity identity) {
  DeviceCandidate c;
  // stable_id reads serial, ids, texts and size from identity, so it must run before identity is
  // moved away.
  c.id = identity.stable_id();
  c.vendor = identity.vendor;
  c.product = identity.product;
  c.serial = identity.serial;
  c.size = identity.size;
  c.bus = identity.bus;
  c.is_system = identity.is_system;
  c.is_usb = identity.bus == Bus::Usb;
  // The move comes last because every line above reads from identity.
  c.identity = std::move(identity);
  return c;
}

std::string DeviceCandidate::display_name() const {
  std::string out = vendor + " " + product;
  out += separator;
  out += device::size_label(size);
  out += separator;
  out += is_usb ? "USB" : "non-USB";
  return out;
}

std::string render(const DeviceCandidate& c) {
  // The unqualified render picks the kvib overloads for Bus and DeviceIdentity. debug::render
  // quotes the texts and prints the numbers and flags.
  return debug::Record("DeviceCandidate")
      .field("id", debug::render(c.id))
      .field("vendor", debug::render(c.vendor))
      .field("product", debug::render(c.product))
      .field("serial", debug::render(c.serial))
      .field("size", debug::render(c.size))
      .field("bus", render(c.bus))
      .field("is_system", debug::render(c.is_system))
      .field("is_usb", debug::render(c.is_usb))
      .field("identity", render(c.identity))
      .finish();
}

// Writes the same keys the reader below requires, with the identity as a nested object.
void to_json(json::Value& out, const DeviceCandidate& c) {
  out = json::Value::object();
  out["id"] = c.id;
  out["vendor"] = c.vendor;
  out["product"] = c.product;
  out["serial"] = c.serial;
  out["size"] = c.size;
  out["bus"] = c.bus;
  out["is_system"] = c.is_system;
  out["is_usb"] = c.is_usb;
  out["identity"] = c.identity;
}

namespace device {

std::string size_label(std::uint64_t bytes) {
  // For example 1048575 bytes gives "1048575 B", 1048576 gives "1.0 MiB", and 16000000000 / 2^30 =
  // 14.901... gives "14.9 GiB".
  constexpr std::uint64_t gib = 1ULL << 30, mib = 1ULL << 20;
  if (bytes >= gib) return one_decimal(static_cast<double>(bytes) / static_cast<double>(gib), "GiB");
  if (bytes >= mib) return one_decimal(static_cast<double>(bytes) / static_cast<double>(mib), "MiB");
  return std::to_string(bytes) + " B";
}

Bus protocol_to_bus(std::string_view protocol) {
  // Only ASCII letters are folded, so "USB" and "Usb" both match, while a protocol with
  // surrounding spaces becomes Other.
  const std::string lowered = text::ascii_lowercase(protocol);
  for (const auto& entry : protocol_names)
    if (entry.text == lowered) return entry.bus;
  return Bus::Other;
}

std::string candidates_to_json(const std::vector<DeviceCandidate>& candidates) {
  return json::compact(json::Value(candidates));
}

}  // namespace device
}  // namespace kvib

namespace kvib::json {

Read<DeviceCandidate> Reader<DeviceCandidate>::read(const Value& v) {
  // Each KVIB_TRY stops the read at the first key that fails, so no partly filled candidate is
  // returned.
  const auto f = KVIB_TRY(Fields::open(v, "DeviceCandidate", candidate_keys));
  DeviceCandidate c;
  c.id = KVIB_TRY(f.required<std::string>("id"));
  c.vendor = KVIB_TRY(f.required<std::string>("vendor"));
  c.product = KVIB_TRY(f.required<std::string>("product"));
  c.serial = KVIB_TRY(f.required<std::string>("serial"));
  c.size = KVIB_TRY(f.required<std::uint64_t>("size"));
  c.bus = KVIB_TRY(f.required<Bus>("bus"));
  c.is_system = KVIB_TRY(f.required<bool>("is_system"));
  c.is_usb = KVIB_TRY(f.required<bool>("is_usb"));
  // The identity is read from its own nested object, not rebuilt from the copies above.
  c.identity = KVIB_TRY(f.required<DeviceIdentity>("identity"));
  return c;
}

}  // namespace kvib::json
