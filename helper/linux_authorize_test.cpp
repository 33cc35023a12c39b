// The texts a stick gives for the consent question: what reaches the dialog.
#include "helper/linux_authorize.hpp"

#include <gtest/gtest.h>

namespace kvib::test {
namespace {

TEST(ConsentDetails, TextsFromTheStickAreCleanedAndBounded) {
  const std::string long_ascii(100, 'A');
  // 30 three-byte characters: 90 bytes, cut to 21 whole ones.
  std::string long_kana;
  for (int i = 0; i < 30; ++i) long_kana += "\xE3\x81\x82";
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain", "SanDisk", "SanDisk"},
      {"padding of the SCSI field", "  Ultra Fit      ", "Ultra Fit"},
      {"an escape sequence", "Evil\x1b[2J\x1b]0;title\x07Stick", "Evil[2J]0;titleStick"},
      {"line breaks and tabs", "one\ntwo\r\tthree", "onetwothree"},
      {"DEL and C1 controls", "a\x7f" "b\xC2\x9b" "c\xC2\x85" "d", "abcd"},
      {"bytes that are no UTF-8", "x\xFFy", "x\xEF\xBF\xBDy"},
      {"longer than the bound", long_ascii, long_ascii.substr(0, linux_authorize::max_detail_bytes)},
      {"cut at a character boundary", long_kana, long_kana.substr(0, 63)},
      {"nothing but controls", "\x01\x02", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(linux_authorize::clean_detail(c.text), c.shown) << c.what;
}

TEST(ConsentDetails, TheDriveIsNamedAsThePageShowsIt) {
  DeviceIdentity disk = DeviceIdentity::make("4C53\n0001", "SanDisk ", "Ultra\x1b", 16008609792, Bus::Usb, false);
  const auto details = linux_authorize::disk_details(disk, "/dev/sdb");
  EXPECT_EQ(details, (linux_authorize::DiskDetails{"SanDisk", "Ultra", "14.9GB", "4C530001", "/dev/sdb"}));
  EXPECT_EQ(details.drive(), "SanDisk Ultra (14.9GB, serial 4C530001, /dev/sdb)");
  disk.vendor = disk.product = disk.serial = "";
  disk.size = 8 << 20;
  EXPECT_EQ(linux_authorize::disk_details(disk, "/dev/sdc").drive(), "8.0MB, /dev/sdc");
}

}  // namespace
}  // namespace kvib::test
