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

linux::ProcessResult exited(int status, std::string err = "") {
  linux::ProcessResult r;
  r.exit_code = status;
  r.err = std::move(err);
  return r;
}
linux::ProcessResult killed(int signal, std::string err = "") {
  linux::ProcessResult r;
  r.signal = signal;
  r.err = std::move(err);
  return r;
}

// pkcheck's documented statuses are polkit's answer, and so is a process polkit finds replaced;
// any other end is polkit failing, told with pkcheck's first line of standard error, cleaned and
// bounded, or how it ended when it said nothing. Only polkitd gone from the bus is worth asking
// again. The texts are a real pkcheck's and polkitd's (polkit 122).
TEST(ConsentVerdict, PkchecksEndIsPolkitsAnswerOrItsFailure) {
  using linux_authorize::Verdict;
  const std::string could_not = "polkit could not answer: ";
  const std::string checking = "Error checking for authorization jp.zelkor.kvib.write: GDBus.Error:";
  const std::string no_reply = checking +
                               "org.freedesktop.DBus.Error.NoReply: Message recipient disconnected from message bus "
                               "without replying";
  const std::string no_service = checking +
                                 "org.freedesktop.DBus.Error.ServiceUnknown: The name org.freedesktop.PolicyKit1 was "
                                 "not provided by any .service files";
  const std::string no_bus = "Error getting authority: Error initializing authority: Could not connect: No such file or directory";
  // What a local user might get into the line: terminal escapes, a title, a bell, bidi overrides,
  // a carriage return, a line separator, a second line, and 10 KB more.
  const std::string filler(10 * 1024, 'x');
  const std::string hostile = "Error \x1b[2J\x1b]0;root\x07\u202Egnp.\u202C\u2066x\u2069\rfake\u2028 prompt# " + filler +
                              "\nsecond line\n";
  const std::string hostile_shown = [&] {
    std::string s = "Error [2J]0;rootgnp.xfake prompt# ";
    return s + filler.substr(0, linux_authorize::max_error_line_bytes - s.size());
  }();
  struct Case {
    const char* what;
    linux::ProcessResult pkcheck;
    Verdict verdict;
    bool ask_again;
  } cases[] = {
      {"authorized", exited(0), Verdict::Yes, false},
      {"not authorized", exited(1, "Not authorized.\n"), Verdict::No, false},
      {"no agent", exited(2, "Authorization requires authentication but no agent is available.\n"),
       Verdict::No, false},
      {"dismissed", exited(3, "Authentication request was dismissed.\n"), Verdict::No, false},
      {"the process replaced under the question",
       exited(127, checking + "org.freedesktop.PolicyKit1.Error.Failed: process with PID 4242 has been replaced\n"),
       Verdict::No, false},
      {"the process ended, its pid not taken",
       exited(127, checking + "org.gtk.GDBus.UnmappedGError.Quark._g_2dfile_2derror_2dquark.Code4: Failed to open file "
                              "?/proc/4242/status?: No such file or directory\n"),
       Verdict::unanswered(could_not + (checking + "org.gtk.GDBus.UnmappedGError.Quark._g_2dfile_2derror_2dquark.Code4: "
                                                   "Failed to open file ?/proc/4242/status?: No such file or directory")
                                           .substr(0, linux_authorize::max_error_line_bytes)),
       false},
      {"polkitd gone under the question", exited(127, no_reply + "\nmore\n"), Verdict::unanswered(could_not + no_reply),
       true},
      {"no polkitd", exited(127, no_service + "\n"), Verdict::unanswered(could_not + no_service), true},
      {"no bus", exited(126, no_bus + "\n"), Verdict::unanswered(could_not + no_bus), false},
      {"malformed options", exited(126, "pkcheck: Invalid --process value `abc'\n"),
       Verdict::unanswered(could_not + "pkcheck: Invalid --process value `abc'"), false},
      {"a hostile line, cleaned to one bounded line", exited(127, hostile), Verdict::unanswered(could_not + hostile_shown),
       false},
      {"a status pkcheck does not document, nothing said", exited(4), Verdict::unanswered(could_not + "pkcheck exited with status 4"),
       false},
      {"nothing said but controls", exited(127, "\x1b\x07\u202E\n"),
       Verdict::unanswered(could_not + "pkcheck exited with status 127"), false},
      {"killed, nothing said", killed(9), Verdict::unanswered(could_not + "pkcheck was ended by signal 9 (Killed)"),
       false},
      {"killed with an empty line said", killed(15, "\n"),
       Verdict::unanswered(could_not + "pkcheck was ended by signal 15 (Terminated)"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linux_authorize::verdict_of(c.pkcheck), c.verdict) << c.what;
    EXPECT_LE(linux_authorize::verdict_of(c.pkcheck).why().size(), could_not.size() + linux_authorize::max_error_line_bytes)
        << c.what;
    EXPECT_EQ(linux_authorize::polkitd_went_away(linux_authorize::verdict_of(c.pkcheck)), c.ask_again) << c.what;
  }
}

// A verdict in a failing test reads as what it is.
TEST(ConsentVerdict, PrintsAsWhatItIs) {
  using linux_authorize::Verdict;
  EXPECT_EQ(::testing::PrintToString(Verdict(Verdict::No)), "Verdict::No");
  EXPECT_EQ(::testing::PrintToString(Verdict::unanswered("polkit could not answer: \"x\"\x1b[2J\n")),
            "Verdict::Unanswered(\"polkit could not answer: \\\"x\\\"\\x1b[2J\\x0a\")");
}

}  // namespace
}  // namespace kvib::test
