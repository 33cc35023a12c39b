/*
 * Checks the eligibility rules against the built-in purchaser catalog. A table of disks and maxima
 * is run through plan_write and also through eligible_devices on a one-disk list, so the two must
 * agree. Further tests pin the exact JSON of an accepted plan and the filter's order and whole
 * copies. candidate builds a disk with a fixed vendor and model, and lets is_usb contradict the
 * bus so that each refusal can be reached.
 */
#include "core/policy.hpp"

#include <gtest/gtest.h>

#include "core/catalog/builtin_images.hpp"
#include "core/json.hpp"

namespace kvib::policy {
namespace {

constexpr std::uint64_t app_max = 274877906944;  // 256 GiB

MediaCatalog purchaser_catalog() {
  auto c = MediaCatalog::parse_json(catalog::kvib02_37n_catalog_json());
  EXPECT_TRUE(c);
  return *c;
}

struct Disk {
  std::uint64_t size;
  Bus bus = Bus::Usb;
  bool is_usb = true;
  bool is_system = false;
};

DeviceCandidate candidate(const Disk& d, std::string serial = "4C530001") {
  DeviceIdentity id = DeviceIdentity::make(std::move(serial), "SanDisk", "Ultra", d.size, d.bus, d.is_system);
  id.mac_bsd_name = "sdb";
  DeviceCandidate c = DeviceCandidate::from_identity(std::move(id));
  c.is_usb = d.is_usb;  // may disagree with the bus on purpose
  return c;
}

TEST(PlanWrite, FirstRefusalNamesItsReason) {
  const MediaCatalog catalog = purchaser_catalog();
  const std::uint64_t min = catalog.min_usb_bytes;
  // The TooSmall texts in the table spell out this number, so they hold only for this catalog's
  // value.
  ASSERT_EQ(min, 2926379008u);
  // Rows cover both inclusive bounds, one past each bound, and refusals where other checks would
  // also fail. This exposes the order of the checks: a one-byte SATA system disk reports
  // SystemDisk, not NotUsb or TooSmall.
  struct Case {
    Disk disk;
    std::uint64_t max;
    std::string expected;  // "ok" or the error's text
  } cases[] = {
      {{min}, app_max, "ok"},
      {{app_max}, app_max, "ok"},
      {{min}, min, "ok"},
      {{min - 1}, app_max, "device is not eligible: TooSmall { size: 2926379007, need: 2926379008 }"},
      {{1000000000}, app_max, "device is not eligible: TooSmall { size: 1000000000, need: 2926379008 }"},
      {{app_max + 1}, app_max, "device is not eligible: TooLarge { size: 274877906945, max: 274877906944 }"},
      {{min}, min - 1, "device is not eligible: TooLarge { size: 2926379008, max: 2926379007 }"},
      {{1, Bus::Sata, false, true}, app_max, "device is not eligible: SystemDisk"},
      {{min, Bus::Usb, true, true}, app_max, "device is not eligible: SystemDisk"},
      {{min, Bus::Sata, false}, app_max, "device is not eligible: NotUsb"},
      {{1, Bus::Usb, false}, app_max, "device is not eligible: NotUsb"},
      {{min, Bus::Sata, true}, app_max, "device is not eligible: BusNotUsb"},
      {{1, Bus::Nvme, true}, app_max, "device is not eligible: BusNotUsb"},
      {{min, Bus::Other, true}, app_max, "device is not eligible: BusNotUsb"},
  };
  for (const auto& c : cases) {
    const DeviceCandidate device = candidate(c.disk);
    auto plan = plan_write(catalog, device, c.max);
    // A failing row is labelled with render(device), the disk it used.
    EXPECT_EQ(plan ? "ok" : plan.error().display(), c.expected) << render(device);
    if (!plan) {
      // Every refusal is of the DeviceRejected kind, whichever check made it.
      EXPECT_EQ(plan.error().kind(), Error::Kind::DeviceRejected);
    }
    // The filter agrees with the plan on every disk.
    const std::vector<DeviceCandidate> one{device};
    EXPECT_EQ(eligible_devices(one, catalog, c.max).size(), plan ? 1u : 0u) << render(device);
  }
}

TEST(PlanWrite, PlanJsonHasSortedKeys) {
  const MediaCatalog catalog = purchaser_catalog();
  // 15728640000 bytes is about 14.65 GiB (divided by 1073741824), which the label below shows as
  // 14.6 GiB.
  const DeviceCandidate stick = candidate({15728640000}, "KVIBTRANSIT00001");
  auto plan = plan_write(catalog, stick, app_max);
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->target_label, stick.display_name());
  // In the expected text, target_id is built from the serial, and the keys appear in byte order
  // whatever order to_json set them in.
  EXPECT_EQ(json::compact(json::Value(*plan)),
            R"({"dry_run":true,"iso_filename":")" + catalog.iso.filename + R"(","iso_sha256":")" + catalog.iso.sha256 +
                R"(","iso_size":2926379008,"target_id":"usb:serial:KVIBTRANSIT00001",)"
                R"("target_label":"SanDisk Ultra · 14.6 GiB · USB","target_serial":"KVIBTRANSIT00001",)"
                R"("target_size":15728640000,"write_mode":"raw-dd-hybrid"})");
}

TEST(EligibleDevices, KeepsWholeCopiesInInputOrder) {
  const MediaCatalog catalog = purchaser_catalog();
  // FIRST and THIRD pass. INTERNAL is a system disk and SMALL is below the minimum, so the result
  // keeps input positions 0 and 2.
  std::vector<DeviceCandidate> disks = {
      candidate({8000000000}, "FIRST"),
      candidate({8000000000, Bus::Sata, false, true}, "INTERNAL"),
      candidate({app_max}, "THIRD"),
      candidate({1000000000}, "SMALL"),
  };
  disks[2].identity.vendor_id = 0x0781;  // the copy must keep every identity field
  const auto kept = eligible_devices(disks, catalog, app_max);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], disks[0]);
  EXPECT_EQ(kept[1], disks[2]);
  // An empty input gives an empty result.
  EXPECT_TRUE(eligible_devices({}, catalog, app_max).empty());
}

}  // namespace
}  // namespace kvib::policy
