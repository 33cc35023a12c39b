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
  // 30 format characters ahead of the text: gone before the cut, so the text is kept whole.
  std::string hidden_before;
  for (int i = 0; i < 30; ++i) hidden_before += "\u200B";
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
      {"a right-to-left override", "SER\u202E", "SER"},
      {"every bidi embedding, override and isolate", "a\u202Ab\u202Bc\u202Cd\u202De\u2066f\u2067g\u2068h\u2069i\u200Ej\u200Fk\u061Cl",
       "abcdefghijkl"},
      {"line and paragraph separators", "Disk\u2028\u2028\u2028X\u2029Y", "DiskXY"},
      {"zero-width characters and the byte-order mark", "4C53\u200B0001\uFEFF23\u2060\u2064", "4C53000123"},
      {"nothing but separators", "\u2028\u2028", ""},
      {"a format character of another plane", "tag\U000E0041s", "tags"},
      {"markup", "<b>X</b> & co", "\uFF1Cb\uFF1EX\uFF1C/b\uFF1E \uFF06 co"},
      {"a combining mark at the start", "\u0301Stick", "Stick"},
      {"an enclosing mark after blanks and a format character at the start", " \u200B\u20DD \u0301Stick", "Stick"},
      {"combining marks inside stay", "Ste\u0301ck\u20DD", "Ste\u0301ck\u20DD"},
      {"removed before the cut", hidden_before + long_ascii.substr(0, 60), long_ascii.substr(0, 60)},
      // Each replacement is three bytes: 22 of them are 66 bytes, cut to 21.
      {"replaced before the cut", std::string(22, '<'), [] {
         std::string s;
         for (int i = 0; i < 21; ++i) s += "\uFF1C";
         return s;
       }()},
      {"a vendor that reads as another disk's facts", "SanDisk Ultra (57.3GB, serial 4C530001230921, /dev/sdc)",
       "SanDisk Ultra (57.3GB, serial 4C530001230921, /dev/sdc)"},
  };
  for (const auto& c : cases) EXPECT_EQ(linux_authorize::clean_detail(c.text), c.shown) << c.what;
}

// What the kernel knows comes first; what the stick says follows, each text isolated so that no
// direction it sets reaches past it.
TEST(ConsentDetails, TheDriveNamesTheDeviceFirstAndIsolatesTheSticksTexts) {
  DeviceIdentity disk = DeviceIdentity::make("4C53\n0001", "SanDisk ", "Ultra\x1b", 16008609792, Bus::Usb, false);
  const auto details = linux_authorize::disk_details(disk, "/dev/sdb");
  EXPECT_EQ(details, (linux_authorize::DiskDetails{"SanDisk", "Ultra", "14.9GB", "4C530001", "/dev/sdb"}));
  struct Case {
    const char* what;
    linux_authorize::DiskDetails details;
    std::string drive;
  } cases[] = {
      {"every part", details, "/dev/sdb (14.9GB): \u2068SanDisk Ultra\u2069, serial \u20684C530001\u2069"},
      {"no vendor", {"", "Cruzer", "14.9GB", "4C53", "/dev/sdc"}, "/dev/sdc (14.9GB): \u2068Cruzer\u2069, serial \u20684C53\u2069"},
      {"no model", {"SanDisk", "", "14.9GB", "4C53", "/dev/sdc"}, "/dev/sdc (14.9GB): \u2068SanDisk\u2069, serial \u20684C53\u2069"},
      {"no serial", {"SanDisk", "Cruzer", "14.9GB", "", "/dev/sdc"}, "/dev/sdc (14.9GB): \u2068SanDisk Cruzer\u2069"},
      {"no texts of the stick", {"", "", "8.0MB", "", "/dev/sdc"}, "/dev/sdc (8.0MB)"},
      {"only a serial", {"", "", "8.0MB", "X", "/dev/sdc"}, "/dev/sdc (8.0MB), serial \u2068X\u2069"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.details.drive(), c.drive) << c.what;
}

}  // namespace
}  // namespace kvib::test
