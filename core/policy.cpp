/*
 * Decides whether a disk may receive the catalog's image, and builds the dry-run plan for one that
 * may. first_refusal holds the single ordered list of checks, so plan_write and eligible_devices
 * judge every disk the same way. plan_write turns the first refusal into a DeviceRejected error
 * whose text comes from render. eligible_devices keeps copies of the disks that have no refusal.
 */
#include "core/policy.hpp"

#include <optional>

#include "core/debug_form.hpp"
#include "core/json.hpp"

namespace kvib {
namespace {

// The checks of `plan_write` in their order; a system disk is reported as such even when it is
// also not USB or too small.
std::optional<RejectReason> first_refusal(const MediaCatalog& catalog, const DeviceCandidate& device,
                                          std::uint64_t max_bytes) {
  if (device.is_system) return RejectReason{RejectReason::SystemDisk{}};
  if (!device.is_usb) return RejectReason{RejectReason::NotUsb{}};
  // is_usb and bus are checked separately because they can disagree: a disk flagged USB but on a
  // SATA bus gets BusNotUsb.
  if (device.bus != Bus::Usb) return RejectReason{RejectReason::BusNotUsb{}};
  // Both bounds are inclusive. With a minimum of 2926379008, a size of 2926379007 gives TooSmall {
  // size: 2926379007, need: 2926379008 }, while 2926379008 itself passes.
  if (device.size < catalog.min_usb_bytes)
    return RejectReason{RejectReason::TooSmall{device.size, catalog.min_usb_bytes}};
  if (device.size > max_bytes) return RejectReason{RejectReason::TooLarge{device.size, max_bytes}};
  return std::nullopt;
}

// One overload per variant alternative, so std::visit fails to compile if an alternative is added
// without a rendering.
struct ReasonRenderer {
  std::string operator()(const RejectReason::NotUsb&) const { return "NotUsb"; }
  std::string operator()(const RejectReason::SystemDisk&) const { return "SystemDisk"; }
  std::string operator()(const RejectReason::BusNotUsb&) const { return "BusNotUsb"; }
  std::string operator()(const RejectReason::TooSmall& r) const {
    return debug::Record("TooSmall").field("size", debug::render(r.size)).field("need", debug::render(r.need)).finish();
  }
  std::string operator()(const RejectReason::TooLarge& r) const {
    return debug::Record("TooLarge").field("size", debug::render(r.size)).field("max", debug::render(r.max)).finish();
  }
};

}  // namespace

std::string render(const RejectReason& reason) { return std::visit(ReasonRenderer{}, reason.reason); }

void to_json(json::Value& out, const WritePlan& plan) {
  // Filled in any order, because sorted_keys alone fixes the key order of the result.
  json::Value v = json::Value::object();
  v["dry_run"] = plan.dry_run;
  v["write_mode"] = plan.write_mode;
  v["iso_filename"] = plan.iso_filename;
  v["iso_sha256"] = plan.iso_sha256;
  v["iso_size"] = plan.iso_size;
  v["target_id"] = plan.target_id;
  v["target_label"] = plan.target_label;
  v["target_serial"] = plan.target_serial;
  v["target_size"] = plan.target_size;
  out = json::sorted_keys(v);
}

namespace policy {

std::expected<WritePlan, Error> plan_write(const MediaCatalog& catalog, const DeviceCandidate& device,
                                           std::uint64_t max_bytes) {
  if (const auto refusal = first_refusal(catalog, device, max_bytes))
    return std::unexpected(Error::DeviceRejected(render(*refusal)));
  // Every accepted plan is a dry run, and target_label takes the disk's display name.
  return WritePlan{
      .dry_run = true,
      .write_mode = catalog.iso.write_mode,
      .iso_filename = catalog.iso.filename,
      .iso_sha256 = catalog.iso.sha256,
      .iso_size = catalog.iso.size,
      .target_id = device.id,
      .target_label = device.display_name(),
      .target_serial = device.serial,
      .target_size = device.size,
  };
}

std::vector<DeviceCandidate> eligible_devices(std::span<const DeviceCandidate> devices, const MediaCatalog& catalog,
                                              std::uint64_t max_bytes) {
  std::vector<DeviceCandidate> out;
  for (const auto& device : devices)
    if (!first_refusal(catalog, device, max_bytes)) out.push_back(device);
  return out;
}

}  // namespace policy
}  // namespace kvib
