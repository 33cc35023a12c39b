/*
 * Pins down by example how the device layer behaves: size labels, display names, bus mapping,
 * stable ids, sanitising, revalidating a chosen target against a live disk list, JSON writing and
 * reading, debug rendering and the fixed-list enumerator. Most tests are table-driven: each row
 * goes through the function under test, and a failure is tagged with the row's name or input.
 * Every candidate comes from usb_stick, and a row changes one field of the candidate or of its
 * identity, so the outcome shows which copy a rule reads.
 */
#include "core/device.hpp"

#include <gtest/gtest.h>

#include "core/device/mock_enumerator.hpp"
#include "core/json.hpp"

namespace kvib {
namespace {

// The candidate's fields are filled from one identity with fixed ids and a device name. The
// default size labels as 14.9 GiB.
DeviceCandidate usb_stick(std::string serial, std::uint64_t size = 16'008'609'792) {
  DeviceIdentity id = DeviceIdentity::make(serial, "SanDisk", "Ultra", size, Bus::Usb, false);
  id.vendor_id = 0x0781;
  id.product_id = 0x5581;
  id.mac_bsd_name = "sdb";
  return DeviceCandidate::from_identity(std::move(id));
}

TEST(SizeLabel, UnitsThresholdsAndRounding) {
  // Rows sit on each side of a unit boundary. 1,073,741,823 bytes is 1023.999999 MiB, which rounds
  // up to 1024.0 but stays in MiB, because the unit follows the byte count and not the rounded
  // figure.
  struct Case {
    std::uint64_t bytes;
    std::string label;
  } cases[] = {
      {0, "0 B"},
      {1'048'575, "1048575 B"},
      {1'048'576, "1.0 MiB"},
      {1'073'741'823, "1024.0 MiB"},
      {1'073'741'824, "1.0 GiB"},
      {1'342'177'280, "1.2 GiB"},  // exactly 1.25: the tie goes to the even digit
      {1'610'612'736, "1.5 GiB"},
      {1'879'048'192, "1.8 GiB"},  // exactly 1.75
      {16'008'609'792, "14.9 GiB"},
      {274'877'906'944, "256.0 GiB"},
      {UINT64_MAX, "17179869184.0 GiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(device::size_label(c.bytes), c.label) << c.bytes;
}

TEST(DisplayName, TextsAsTheyStand) {
  // At 1 MiB the name reads as vendor and product joined by a space, then the size label, then a
  // USB or non-USB flag, with middle dots between the parts.
  DeviceCandidate c = usb_stick("S1", 1'048'576);
  EXPECT_EQ(c.display_name(), "SanDisk Ultra \u00B7 1.0 MiB \u00B7 USB");
  // An empty vendor is not dropped: its joining space stays, which leaves a leading blank.
  c.vendor = "";
  c.is_usb = false;  // the bus stays Usb: only is_usb decides
  EXPECT_EQ(c.display_name(), " Ultra \u00B7 1.0 MiB \u00B7 non-USB");
}

TEST(ProtocolToBus, WholeTextAsciiCaseIgnored) {
  // Only a whole, exact text maps, with ASCII case ignored. A trailing space, an unlisted protocol
  // such as SAS, or the empty text all fall to Other.
  struct Case {
    std::string_view text;
    Bus bus;
  } cases[] = {
      {"USB", Bus::Usb},          {"Usb", Bus::Usb},         {"usb", Bus::Usb},
      {"Serial-ATA", Bus::Sata},  {"SATA", Bus::Sata},       {"PCI-Express", Bus::Nvme},
      {"PCIe", Bus::Nvme},        {"NVMe", Bus::Nvme},       {"Thunderbolt", Bus::Thunderbolt},
      {"", Bus::Other},           {"usb ", Bus::Other},      {"SAS", Bus::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(device::protocol_to_bus(c.text), c.bus) << c.text;
}

TEST(StableId, RulesInOrder) {
  // A serial wins whatever the bus, and it is kept as it is, space and slash included.
  DeviceIdentity id = DeviceIdentity::make("AB 12/x", "V", "P", 8'000'000'000, Bus::Sata, false);
  EXPECT_EQ(id.stable_id(), "usb:serial:AB 12/x") << "serial unchanged, prefix whatever the bus";
  // Without a serial, the weak form takes both ids as four lowercase hex digits each, then the
  // size in decimal: 0x00AB becomes 00ab.
  id.serial = "";
  id.vendor_id = 0x00AB;
  id.product_id = 0x1C2D;
  EXPECT_EQ(id.stable_id(), "usb:weak:00ab:1c2d:8000000000");
  // With only the vendor id left, the weak form no longer applies and the anon form sanitises the
  // texts. The space, the dot and é each give one underscore, and so does the hyphen.
  id.product_id.reset();
  id.vendor = "Ven dor.\u00E9";
  id.product = "Stick-3";
  EXPECT_EQ(id.stable_id(), "usb:anon:Ven_dor__:Stick_3:8000000000");
}

TEST(Sanitize, OneUnderscorePerCharacter) {
  EXPECT_EQ(identity::sanitize("aZ09"), "aZ09");
  // Each character is counted as one, so a two-character CJK word and the space give three
  // underscores in all, not one per UTF-8 byte.
  EXPECT_EQ(identity::sanitize("日本 x"), "___x");
  // A lone byte that is not valid UTF-8 still becomes exactly one underscore.
  EXPECT_EQ(identity::sanitize("\xFF" "a"), "_a");
  EXPECT_EQ(identity::sanitize(""), "");
}

TEST(Revalidate, AnswersInTheOrderOfTheRules) {
  // Matching reads the identity's serial, size and bus. The system and USB checks also read the
  // candidate's own fields.
  const DeviceIdentity target = usb_stick("S1").identity;
  auto sata = usb_stick("S1");
  sata.identity.bus = Bus::Sata;
  auto other_size = usb_stick("S1", 1000);
  // The identity's system flag differs from the target's, yet the result is RejectedSystem and not
  // a mismatch, so that flag is not a matching field.
  auto system_identity = usb_stick("S1");
  system_identity.identity.is_system = true;
  auto system_candidate = usb_stick("S1");
  system_candidate.is_system = true;
  auto not_usb_flag = usb_stick("S1");
  not_usb_flag.is_usb = false;
  // Only the candidate's bus changes; the identity still says USB, so the stick matches and then
  // fails the USB check.
  auto not_usb_bus = usb_stick("S1");
  not_usb_bus.bus = Bus::Sata;
  auto lower_serial = usb_stick("s1");

  // An empty list means the disk is gone, checked before any matching. Two matches are ambiguous
  // even when one is a system disk, so ambiguity is decided before the system and USB checks.
  struct Case {
    std::string name;
    std::vector<DeviceCandidate> live;
    std::optional<Error> error;
  } cases[] = {
      {"empty list", {}, Error::DeviceGone()},
      {"no match", {usb_stick("OTHER")}, Error::DeviceIdentityMismatch()},
      {"serial matches but identity on SATA", {sata}, Error::DeviceIdentityMismatch()},
      {"serial matches but other size", {other_size}, Error::DeviceIdentityMismatch()},
      {"serial compared byte for byte", {lower_serial}, Error::DeviceIdentityMismatch()},
      {"two matches, one system", {usb_stick("S1"), system_candidate}, Error::DeviceAmbiguous()},
      {"identity says system", {system_identity}, Error::RejectedSystem()},
      {"candidate says system", {system_candidate}, Error::RejectedSystem()},
      {"is_usb false", {not_usb_flag}, Error::RejectedNotUsb()},
      {"candidate bus not USB", {not_usb_bus}, Error::RejectedNotUsb()},
      {"one match among others", {usb_stick("A"), usb_stick("S1"), usb_stick("B")}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = identity::revalidate_against_live(target, c.live);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      // The message reads r.error(), but gtest builds it only when the assertion fails, that is
      // when r holds an error.
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      // The only success row puts the match second, so index 1 is its expected result.
      EXPECT_EQ(*r, c.live[1]) << c.name;
    }
  }
}

// The kernel's disk sequence number tells a stick from another one that came back under the
// same name with the same serial and size.
TEST(Revalidate, ATargetWithItsDiskSequenceNumberMatchesOnlyThatDisk) {
  auto seen = usb_stick("S1");
  seen.identity.diskseq = 41;
  auto replaced = seen;
  replaced.identity.diskseq = 42;
  auto unnumbered = seen;
  unnumbered.identity.diskseq.reset();
  // A target with a number needs a live disk with the same number, and a live disk without one
  // fails. A target without a number ignores the live one.
  struct Case {
    std::string name;
    std::optional<std::uint64_t> target_diskseq;
    DeviceCandidate live;
    std::optional<Error> error;
  } cases[] = {
      {"same disk", 41, seen, std::nullopt},
      {"another disk under the same serial", 41, replaced, Error::DeviceIdentityMismatch()},
      {"a live disk without a number", 41, unnumbered, Error::DeviceIdentityMismatch()},
      {"a target without a number", std::nullopt, replaced, std::nullopt},
  };
  for (const auto& c : cases) {
    // Every row starts from seen's identity and swaps only the target's number.
    DeviceIdentity target = seen.identity;
    target.diskseq = c.target_diskseq;
    auto r = identity::revalidate_against_live(target, std::vector{c.live});
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      // As above, r.error() is evaluated only when r is empty.
      EXPECT_TRUE(r) << c.name << ": " << r.error().display();
    }
  }
  // Two sticks that share a serial stay ambiguous whatever the number says.
  auto r = identity::revalidate_against_live(seen.identity, std::vector{seen, replaced});
  // So the number is compared only after a single match on serial, size and bus: replaced fails
  // alone, yet here it still counts toward ambiguity.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::DeviceAmbiguous());
}

TEST(Revalidate, WeakIdentities) {
  // With an empty serial, matching must fall back to the ids and texts; the lambda sets both
  // optional ids.
  auto weak = [](std::optional<std::uint16_t> vid, std::optional<std::uint16_t> pid) {
    auto c = usb_stick("");
    c.identity.vendor_id = vid;
    c.identity.product_id = pid;
    return c;
  };
  // Product ids compare as optionals, so absent matches only absent. Without a vendor id, even
  // identical disks never match. A target without a serial does not match a disk that has one.
  struct Case {
    std::string name;
    DeviceIdentity target;
    std::vector<DeviceCandidate> live;
    std::optional<Error> error;
  } cases[] = {
      {"same ids and texts", weak(1, 2).identity, {weak(1, 2)}, std::nullopt},
      {"both without product id", weak(1, {}).identity, {weak(1, {})}, std::nullopt},
      {"target without product id, disk with", weak(1, {}).identity, {weak(1, 2)}, Error::DeviceIdentityMismatch()},
      {"no serial, no vendor id never matches", weak({}, {}).identity, {weak({}, {})}, Error::DeviceIdentityMismatch()},
      {"live disk has a serial", weak(1, 2).identity, {usb_stick("S")}, Error::DeviceIdentityMismatch()},
      {"two alike sticks", weak(1, 2).identity, {weak(1, 2), weak(1, 2)}, Error::DeviceAmbiguous()},
  };
  for (const auto& c : cases) {
    auto r = identity::revalidate_against_live(c.target, c.live);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
  // The vendor text is compared too, case included: only the lowercase vendor differs, and the
  // match fails.
  auto vendor_differs = weak(1, 2);
  vendor_differs.identity.vendor = "sandisk";
  EXPECT_FALSE(identity::revalidate_against_live(weak(1, 2).identity, std::vector{vendor_differs}));
}

TEST(DeviceJson, WrittenInFieldOrderWithNulls) {
  DeviceCandidate c = usb_stick("S1", 100);
  c.identity.vendor_id.reset();
  c.identity.product_id.reset();
  c.identity.mac_bsd_name.reset();
  // With the serial present, clearing the ids leaves stable_id at usb:serial:S1, which the
  // expected text shows as the id.
  c.id = c.identity.stable_id();
  // Absent optionals are written as null rather than left out, and the bus as a lowercase name.
  // The identity is nested in full after the candidate's own fields.
  EXPECT_EQ(device::candidates_to_json({c}),
            R"([{"id":"usb:serial:S1","vendor":"SanDisk","product":"Ultra","serial":"S1","size":100,)"
            R"("bus":"usb","is_system":false,"is_usb":true,"identity":{"scheme":"kvib-1","serial":"S1",)"
            R"("vendor":"SanDisk","product":"Ultra","vendor_id":null,"product_id":null,"size":100,)"
            R"("bus":"usb","is_system":false,"win_disk_number":null,"mac_bsd_name":null,"diskseq":null}}])");
}

TEST(DeviceJson, ReadingRules) {
  // The object is left open so each row can append fields and its own closing brace. All optional
  // fields are absent here, and that still parses.
  const std::string identity =
      R"({"scheme":"kvib-1","serial":"","vendor":"v","product":"p","size":1,"bus":"usb","is_system":false)";
  // Unknown fields are skipped and an explicit null is accepted, but a repeated field is refused.
  // Integers are checked against their field's width: 65535 fits vendor_id and 65536 does not, and
  // diskseq takes the full u64 range but not -1. The bus must be exact lowercase text. An array is
  // read by position and needs all 12 elements, nullable ones included.
  struct Case {
    std::string text;
    std::string expected;  // "ok" or the error text
  } cases[] = {
      {identity + "}", "ok"},
      {identity + R"(,"vendor_id":null,"future":1})", "ok"},
      {identity + R"(,"vendor_id":65535})", "ok"},
      {identity + R"(,"vendor_id":65536})", "invalid value: integer `65536`, expected u16 at `vendor_id`"},
      {identity + R"(,"win_disk_number":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at `win_disk_number`"},
      {identity + R"(,"serial":"again"})", "duplicate field `serial`"},
      {identity + R"(,"diskseq":18446744073709551615})", "ok"},
      {identity + R"(,"diskseq":-1})", "invalid value: integer `-1`, expected u64 at `diskseq`"},
      {R"({"scheme":"kvib-1","serial":"","vendor":"v","product":"p","size":1,"bus":"USB","is_system":false})",
       "unknown variant `USB`, expected one of `usb`, `sata`, `nvme`, `thunderbolt`, `other` at `bus`"},
      {R"({"scheme":"kvib-1","serial":"","vendor":"v","product":"p","size":1,"is_system":false})",
       "missing field `bus`"},
      {R"(["kvib-1","","v","p",null,null,1,"usb",false,null,"sdb",7])", "ok"},
      {R"(["kvib-1","","v","p",null,null,1,"usb",false,null,"sdb"])",
       "invalid length 11, expected struct DeviceIdentity with 12 elements"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<DeviceIdentity>(c.text);
    EXPECT_EQ(r ? "ok" : r.error().text(), c.expected) << c.text;
  }
  // Inside a candidate, the nested identity is required.
  auto missing_identity = json::read_text<DeviceCandidate>(
      R"({"id":"x","vendor":"v","product":"p","serial":"","size":1,"bus":"usb","is_system":false,"is_usb":true})");
  ASSERT_FALSE(missing_identity);
  EXPECT_EQ(missing_identity.error().text(), "missing field `identity`");
}

TEST(DeviceJson, CandidateListRoundTrips) {
  // The second entry has no serial but carries the two numbers the first lacks, so both null and
  // set optionals go through the writer and the reader.
  std::vector<DeviceCandidate> list{usb_stick("A"), usb_stick("")};
  list[1].identity.win_disk_number = 7;
  list[1].identity.diskseq = 12;
  auto back = json::read_text<std::vector<DeviceCandidate>>(device::candidates_to_json(list));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, list);
}

TEST(DeviceDebug, NestedRecordForm) {
  DeviceCandidate c = usb_stick("S\"1", 5);
  c.identity.product_id.reset();
  // Strings are quoted with inner quotes escaped, optionals show as Some(...) or None, enums by
  // variant name, and ids in decimal: 0x0781 prints as 1921.
  EXPECT_EQ(render(c),
            R"(DeviceCandidate { id: "usb:serial:S\"1", vendor: "SanDisk", product: "Ultra", serial: "S\"1", )"
            R"(size: 5, bus: Usb, is_system: false, is_usb: true, identity: DeviceIdentity { scheme: "kvib-1", )"
            R"(serial: "S\"1", vendor: "SanDisk", product: "Ultra", vendor_id: Some(1921), product_id: None, )"
            R"(size: 5, bus: Usb, is_system: false, win_disk_number: None, mac_bsd_name: Some("sdb"), diskseq: None } })");
}

TEST(MockEnumerator, AnswersFreshCopiesThroughBothInterfaces) {
  MockEnumerator empty({});
  EXPECT_EQ(empty.list()->size(), 0u);
  MockEnumerator mock({usb_stick("A"), usb_stick("B")});
  auto first = static_cast<const DeviceEnumerator&>(mock).list();
  // Clearing the first answer leaves the stored list untouched, because list() returns the vector
  // by value.
  first->clear();
  // Reached through the DeviceSnapshot reference, the second call still yields both sticks in
  // their original order.
  auto second = static_cast<const DeviceSnapshot&>(mock).list();
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0].serial, "A");
}

}  // namespace
}  // namespace kvib
