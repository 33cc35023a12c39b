// The eligibility policy: only an external USB disk whose size lies between the catalog's minimum
// stick size and a given maximum (both inclusive) may receive the image. Pure checks that never
// touch a device.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/catalog.hpp"
#include "core/device.hpp"
#include "core/error.hpp"
#include "core/json_fwd.hpp"

namespace kvib {

// Why a disk is refused.
struct RejectReason {
  struct NotUsb {
    bool operator==(const NotUsb&) const = default;
  };
  struct SystemDisk {
    bool operator==(const SystemDisk&) const = default;
  };
  struct BusNotUsb {
    bool operator==(const BusNotUsb&) const = default;
  };
  struct TooSmall {
    std::uint64_t size, need;
    bool operator==(const TooSmall&) const = default;
  };
  struct TooLarge {
    std::uint64_t size, max;
    bool operator==(const TooLarge&) const = default;
  };
  std::variant<NotUsb, SystemDisk, BusNotUsb, TooSmall, TooLarge> reason;

  bool operator==(const RejectReason&) const = default;
};

// The diagnostic text: `NotUsb`, `TooSmall { size: 1000, need: 2000 }`.
std::string render(const RejectReason& reason);

// An accepted pairing of image and disk: what would be written where.
struct WritePlan {
  bool dry_run = true;
  std::string write_mode;
  std::string iso_filename;
  std::string iso_sha256;
  std::uint64_t iso_size = 0;
  std::string target_id;
  std::string target_label;  // the disk's display name
  std::string target_serial;
  std::uint64_t target_size = 0;

  bool operator==(const WritePlan&) const = default;
};

// A generic object with its keys in byte order: `dry_run` first, `write_mode` last.
void to_json(json::Value& out, const WritePlan& plan);

}  // namespace kvib

namespace kvib::policy {

// Checks in order: system disk, not USB, bus not USB, below the catalog's `min_usb_bytes`, above
// `max_bytes`. The first refusal is `DeviceRejected` carrying the reason's diagnostic text.
[[nodiscard]] std::expected<WritePlan, Error> plan_write(const MediaCatalog& catalog, const DeviceCandidate& device,
                                           std::uint64_t max_bytes);

// Whole copies of the disks `plan_write` would accept, in input order.
std::vector<DeviceCandidate> eligible_devices(std::span<const DeviceCandidate> devices, const MediaCatalog& catalog,
                                              std::uint64_t max_bytes);

}  // namespace kvib::policy
