/*
 * Pins the gate's behaviour with Google Test: which reason each row gets and which rule wins, the
 * purchaser-only serial rules across a whole list, and which disks get rows. It also covers every
 * gate verdict including the helper's dry-run errors, the exact JSON text, and how the environment
 * picks the profile and image. Devices start from stick, whose fields agree with its identity, and
 * are then altered by on_bus and system_disk. Expected texts are local copies compared byte for
 * byte, so a change to any message in confirm_gate.cpp must be mirrored here.
 */
#include "core/confirm_gate.hpp"

#include <array>
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "kvib/settings.hpp"
#include "tests/support/profile_environment.hpp"

namespace kvib {
namespace {

using confirm_gate::build_confirm_gate_with_iso;

// Built-in minimums: 37-N for purchasers, 37-E for the lab, 37-I when its switch is on.
constexpr std::uint64_t purchaser_min = 2'926'379'008;
constexpr std::uint64_t lab_min = 2'926'247'936;
// The 37-I size lies 65,536 bytes above lab_min and 65,536 below purchaser_min. A stick of exactly
// that size is too small for purchasers yet fits the lab and 37-I minimums.
constexpr std::uint64_t image_37i_size = 2'926'313'472;
// The largest size a row accepts; one byte more gives the too-large reason.
constexpr std::uint64_t max_stick = 274'877'906'944;
// Labelled 14.9 GiB in the JSON test: 16,008,609,792 / 2^30 ≈ 14.91.
constexpr std::uint64_t stick_16g = 16'008'609'792;

// Taken from settings, so the tests follow whatever serials the build designates.
const std::string designated_serial(settings::test_stick_serial);
const std::string work_ssd_serial(settings::lab_ssd_serial);

// Why a row cannot be picked.
const std::string too_small = "容量が不足しています";
const std::string too_large = "容量が上限を超えています";
const std::string not_usb = "USB記憶装置ではありません";
const std::string system = "システムディスクのため選択できません";
const std::string work_ssd = "作業用SSDのため対象外です";
const std::string no_serial = "シリアル番号がないため選択できません";
const std::string shared = "同じシリアル番号のUSBが複数接続されているため選択できません";

const std::string pick_one = "書き込むUSBメモリを選んでください。";
const std::string pick_other = "このUSBには書き込めません。別のUSBメモリを選んでください。";
const std::string checking = "選択したUSBを確認しています…";
const std::string purchaser_ready = "ISOとUSBの準備ができました。内容を確認して書き込みを開始できます。";
const std::string purchaser_copy = "このUSBの内容はすべて消去されます。\n\nZelkorの起動USBを作成しますか？";
const std::string lab_pick = "指定USBは接続されています。一覧から選択してください。";
// The vendor and product written here must match the designated_vendor and designated_product
// constants in confirm_gate.cpp.
const std::string lab_not_found = "指定USB（TDKMedia Transit / シリアル " + designated_serial + "）が見つかりません。";
const std::string lab_ready = "指定USBを認識しました。最終確認画面です。書込は開始していません。";
const std::string lab_copy = "このUSBは消去されます。開始しますか？";

// A USB stick as a listing reports it: the copies agree with the identity.
DeviceCandidate stick(std::string serial, std::uint64_t size = stick_16g, std::string vendor = "SanDisk",
                      std::string product = "Ultra") {
  DeviceIdentity id = DeviceIdentity::make(std::move(serial), std::move(vendor), std::move(product), size, Bus::Usb, false);
  // Every stick gets the same disk name and sequence number, which the JSON expectations show as
  // "sdb" and 42.
  id.mac_bsd_name = "sdb";
  id.diskseq = 42;
  return DeviceCandidate::from_identity(std::move(id));
}

DeviceCandidate on_bus(DeviceCandidate c, Bus bus, bool is_usb) {
  // The bus changes on both the candidate and its identity; is_usb is set on the candidate alone.
  c.bus = c.identity.bus = bus;
  c.is_usb = is_usb;
  return c;
}

DeviceCandidate system_disk(DeviceCandidate c) {
  // Both the candidate and the identity the helper matches on become system disks;
  // GateByDisksSelectionAndProfile sets only the identity's flag to split them.
  c.is_system = c.identity.is_system = true;
  return c;
}

// Serial and size come from settings, so is_designated holds unless a test clears the USB flag or
// marks it a system disk.
DeviceCandidate designated() { return stick(designated_serial, settings::test_stick_size, "TDKMedia", "Transit"); }

// Sized at the purchaser minimum with a well-formed 64-character digest; a test passes another
// digest to make the dry run fail its shape check.
IsoInfo image(std::string sha256 = std::string(64, 'a')) {
  return IsoInfo{"37-N", "zelkor.iso", purchaser_min, std::move(sha256)};
}

// Each test starts without profile variables or lab switches; the process gets its own back.
class ConfirmGateTest : public ::testing::Test {
 protected:
  fixture::ProfileEnvironment environment_;
};

TEST_F(ConfirmGateTest, RowReasonFirstRuleThatHolds) {
  const std::optional<std::string> none;
  struct Case {
    std::string name;
    DeviceCandidate device;
    Profile profile;
    std::optional<std::string> reason;
    bool designated;
  } cases[] = {
      {"16 GB stick", stick("S1"), Profile::Purchaser, none, false},
      {"exactly the maximum", stick("S1", max_stick), Profile::Purchaser, none, false},
      {"one byte above the maximum", stick("S1", max_stick + 1), Profile::Purchaser, too_large, false},
      {"exactly the purchaser minimum", stick("S1", purchaser_min), Profile::Purchaser, none, false},
      {"one byte below the purchaser minimum", stick("S1", purchaser_min - 1), Profile::Purchaser, too_small, false},
      {"the lab minimum is the 37-E size", stick("S1", lab_min), Profile::Lab, none, false},
      {"lab minimum counts for lab only", stick("S1", lab_min), Profile::Purchaser, too_small, false},
      {"one byte below the lab minimum", stick("S1", lab_min - 1), Profile::Lab, too_small, false},
      {"work SSD in bounds", stick(work_ssd_serial), Profile::Purchaser, work_ssd, false},
      {"work SSD beats the system rule", system_disk(stick(work_ssd_serial)), Profile::Lab, work_ssd, false},
      {"work SSD serial with a suffix", stick(work_ssd_serial + "X"), Profile::Purchaser, none, false},
      {"system disk, even too small", system_disk(stick("S1", 1)), Profile::Purchaser, system, false},
      {"flagged non-USB", on_bus(stick("S1"), Bus::Usb, false), Profile::Purchaser, not_usb, false},
      {"USB-flagged on SATA", on_bus(stick("S1"), Bus::Sata, true), Profile::Purchaser, not_usb, false},
      {"non-USB beats too small", on_bus(stick("S1", 1), Bus::Nvme, true), Profile::Purchaser, not_usb, false},
      {"designated stick", designated(), Profile::Lab, none, true},
      {"designated whatever the profile", designated(), Profile::Purchaser, none, true},
      {"designated on another bus", on_bus(designated(), Bus::Sata, true), Profile::Lab, not_usb, true},
      {"designated serial, other size", stick(designated_serial, settings::test_stick_size + 1), Profile::Lab, none,
       false},
      {"designated flagged non-USB", on_bus(designated(), Bus::Usb, false), Profile::Lab, not_usb, false},
      {"designated as system disk", system_disk(designated()), Profile::Lab, system, false},
  };
  // Each device is judged alone through usb_row_for. "work SSD serial with a suffix" is eligible
  // because the serial is compared exactly. "designated on another bus" says not USB yet stays
  // designated, since is_designated ignores the bus. "designated flagged non-USB" and "designated
  // as system disk" lose the designation.
  for (const auto& c : cases) {
    const UsbRow row = confirm_gate::usb_row_for(c.device, c.profile);
    EXPECT_EQ(row.reason_ja, c.reason) << c.name;
    EXPECT_EQ(row.eligible, !c.reason) << c.name;
    EXPECT_EQ(row.is_designated, c.designated) << c.name;
  }
}

// Purchaser rows that no pick could ever confirm or write say why, where they would otherwise be
// eligible: a stick without a serial, and a stick that the helper could not tell from another
// USB disk by its serial (the same serial and size, or the same serial on a disk listed before).
TEST_F(ConfirmGateTest, PurchaserRowsThatCanNeverBeConfirmedSayWhy) {
  // An absent reason means an eligible row.
  const std::optional<std::string> ok;
  const std::uint64_t stick_32g = 2 * stick_16g;
  struct Case {
    std::string name;
    std::vector<DeviceCandidate> devices;
    Profile profile;
    std::vector<std::optional<std::string>> reasons;  // one per row, in row order
  } cases[] = {
      {"no serial", {stick("")}, Profile::Purchaser, {no_serial}},
      {"blanks only", {stick(" \t "), stick("\u3000")}, Profile::Purchaser, {no_serial, no_serial}},
      {"two without a serial are not counted as shared", {stick(""), stick("")}, Profile::Purchaser,
       {no_serial, no_serial}},
      {"two sharing serial and size", {stick("S1"), stick("S1")}, Profile::Purchaser, {shared, shared}},
      {"two sharing only the serial", {stick("S1"), stick("S1", stick_32g)}, Profile::Purchaser, {ok, shared}},
      {"two sharing only the serial, the other order", {stick("S1", stick_32g), stick("S1")}, Profile::Purchaser,
       {ok, shared}},
      {"one unique beside them", {stick("S1"), stick("U1"), stick("S1")}, Profile::Purchaser, {shared, ok, shared}},
      {"serials that differ in a blank are not shared", {stick("S1"), stick("S1 ")}, Profile::Purchaser, {ok, ok}},
      {"a too small stick without a serial", {stick("", 1)}, Profile::Purchaser, {too_small}},
      {"a too small stick before one with its serial", {stick("S1", 1), stick("S1")}, Profile::Purchaser,
       {too_small, shared}},
      {"the work SSD rule beats both", {stick(work_ssd_serial), stick(work_ssd_serial)}, Profile::Purchaser,
       {work_ssd, work_ssd}},
      {"a USB system disk without a row, same size", {system_disk(stick("S1")), stick("S1")}, Profile::Purchaser,
       {shared}},
      {"a USB system disk without a row, listed before", {system_disk(stick("S1", stick_32g)), stick("S1")},
       Profile::Purchaser, {shared}},
      {"a USB system disk without a row, listed after", {stick("S1"), system_disk(stick("S1", stick_32g))},
       Profile::Purchaser, {ok}},
      {"a disk flagged non-USB is not counted", {on_bus(stick("S1"), Bus::Sata, false), stick("S1")},
       Profile::Purchaser, {ok}},
      {"a USB-flagged disk on another bus is counted", {on_bus(stick("S1"), Bus::Sata, true), stick("S1")},
       Profile::Purchaser, {not_usb, shared}},
      {"lab rows are unchanged", {stick(""), stick("S1"), stick("S1"), designated(), designated()}, Profile::Lab,
       {ok, ok, ok, ok, ok}},
  };
  // Whole lists go through list_usb_rows_for. In "a too small stick before one with its serial",
  // the first row keeps too small, while the second is shared because a disk with its serial comes
  // earlier. "a USB system disk without a row, listed after" stays eligible, because that disk is
  // larger and later. The non-USB-flagged disk is not counted, but the USB-flagged SATA disk is.
  for (const auto& c : cases) {
    const auto rows = confirm_gate::list_usb_rows_for(c.devices, c.profile);
    std::vector<std::optional<std::string>> reasons;
    for (const auto& row : rows) {
      reasons.push_back(row.reason_ja);
      EXPECT_EQ(row.eligible, !row.reason_ja) << c.name;
    }
    EXPECT_EQ(reasons, c.reasons) << c.name;
  }
  // One disk alone cannot share its serial: the one-disk row knows only the serial rule.
  EXPECT_EQ(confirm_gate::usb_row_for(stick(" "), Profile::Purchaser).reason_ja, no_serial);
  EXPECT_EQ(confirm_gate::usb_row_for(stick(""), Profile::Lab).reason_ja, ok);
}

TEST_F(ConfirmGateTest, RowCopiesTheDiskAndLabelsItsSize) {
  // The serial keeps its blanks untrimmed; 1,073,741,824 bytes is 1.0 GiB, below purchaser_min, so
  // the row is too small.
  DeviceCandidate d = stick(" S 1", 1'073'741'824, "Ven dor ", "");
  d.identity.vendor = "other";  // the row shows the candidate's copies, not the identity's
  EXPECT_EQ(confirm_gate::to_json_compact(confirm_gate::usb_row_for(d, Profile::Purchaser)),
            R"({"vendor":"Ven dor ","product":"","serial":" S 1","size":1073741824,"size_label":"1.0 GiB",)"
            R"("eligible":false,"reason_ja":"容量が不足しています","is_designated":false,"disk_name":"sdb","diskseq":42})");
}

TEST_F(ConfirmGateTest, RowsOnlyForUsbDisksThatAreNotSystemDisks) {
  // Rows follow list order. The system disk and the disk flagged non-USB get none, while the
  // USB-flagged SATA disk and the 1-byte stick get ineligible rows.
  const std::vector<DeviceCandidate> devices = {
      stick("A"), system_disk(stick("SYS")), on_bus(stick("NONUSB"), Bus::Sata, false),
      on_bus(stick("SATA"), Bus::Sata, true), stick("B", 1),
  };
  std::string listed;
  for (const auto& row : confirm_gate::list_usb_rows_for(devices, Profile::Purchaser)) listed += row.serial + " ";
  EXPECT_EQ(listed, "A SATA B ");
  EXPECT_TRUE(confirm_gate::list_usb_rows_for({}, Profile::Lab).empty());
}

TEST_F(ConfirmGateTest, GateByDisksSelectionAndProfile) {
  const std::optional<std::string> none;
  // Helper errors appear as read_answer formats them, the code and then the message.
  const std::string ambiguous = "DeviceAmbiguous: more than one device matches the weak identity";
  const std::string bad_digest = "Protocol: helper protocol error: expected_sha256 invalid";

  // The copies say USB stick; the identity the helper matches on says system disk.
  DeviceCandidate system_identity = stick("S1");
  // The row is eligible because it reads the candidate's fields, but the helper matches on the
  // identity and refuses it as a system disk.
  system_identity.identity.is_system = true;

  // A disk without a row (its copies say non-USB) whose identity is the stick's: the dry run's
  // source holds the whole list, so the helper sees two matches.
  DeviceCandidate unlisted_twin = on_bus(stick("S1"), Bus::Usb, false);
  unlisted_twin.serial = "OTHER";

  struct Case {
    std::string name;
    std::vector<DeviceCandidate> devices;
    std::optional<std::string> pick;
    Profile profile;
    IsoInfo iso;
    std::string phase;
    std::string message;
    std::optional<std::string> selected;
    std::optional<std::string> resolved;
    std::optional<std::string> helper_error;
    std::optional<std::string> confirm_copy;
    bool write_allowed;
  } cases[] = {
      // Purchaser.
      {"no disks", {}, none, Profile::Purchaser, image(), "enumerating", pick_one, none, none, none, none, false},
      {"no disks, a pick", {}, "S1", Profile::Purchaser, image(), "enumerating", pick_one, none, none, none, none,
       false},
      {"no pick", {stick("S1")}, none, Profile::Purchaser, image(), "enumerating", pick_one, none, none, none, none,
       false},
      {"pick with a trailing blank", {stick("S1")}, "S1 ", Profile::Purchaser, image(), "enumerating", pick_one, none,
       none, none, none, false},
      {"pick in another letter case", {stick("AbC")}, "abc", Profile::Purchaser, image(), "enumerating", pick_one,
       none, none, none, none, false},
      {"pick of a system disk has no row", {system_disk(stick("S1"))}, "S1", Profile::Purchaser, image(),
       "enumerating", pick_one, none, none, none, none, false},
      {"pick too small", {stick("S1", 1'000'000'000)}, "S1", Profile::Purchaser, image(), "enumerating", pick_other,
       "S1", none, none, none, false},
      {"pick of the work SSD", {stick(work_ssd_serial)}, work_ssd_serial, Profile::Purchaser, image(), "enumerating",
       pick_other, work_ssd_serial, none, none, none, false},
      {"pick resolved", {stick("S0"), stick("S1"), stick("S2")}, "S1", Profile::Purchaser, image(), "awaiting_confirm",
       purchaser_ready, "S1", "S1", none, purchaser_copy, true},
      {"pick of the designated stick", {designated()}, designated_serial, Profile::Purchaser, image(),
       "awaiting_confirm", purchaser_ready, designated_serial, designated_serial, none, purchaser_copy, true},
      // Neither row can be picked, so no dry run runs.
      {"two disks share the serial", {stick("S1"), stick("S1")}, "S1", Profile::Purchaser, image(), "enumerating",
       pick_other, "S1", none, none, none, false},
      {"pick of a stick without a serial", {stick("")}, "", Profile::Purchaser, image(), "enumerating", pick_other, "",
       none, none, none, false},
      // The first of two that share only the serial is the one the helper finds by it.
      {"pick of the first of two that share only the serial", {stick("S1"), stick("S1", 2 * stick_16g)}, "S1",
       Profile::Purchaser, image(), "awaiting_confirm", purchaser_ready, "S1", "S1", none, purchaser_copy, true},
      // The target is the first disk of the whole list with the serial, not the row that was picked.
      {"a non-USB disk with the serial comes first", {on_bus(stick("S1"), Bus::Sata, false), stick("S1")}, "S1",
       Profile::Purchaser, image(), "enumerating", checking, "S1", none,
       "DeviceIdentityMismatch: device identity does not match the confirmed target", none, false},
      {"a disk without a row shares the identity", {stick("S1"), unlisted_twin}, "S1", Profile::Purchaser, image(),
       "enumerating", checking, "S1", none, ambiguous, none, false},
      {"the helper refuses the identity", {system_identity}, "S1", Profile::Purchaser, image(), "enumerating",
       checking, "S1", none, "RejectedSystem: refused: system or internal disk", none, false},
      {"bad image digest", {stick("S1")}, "S1", Profile::Purchaser, image("abc"), "enumerating", checking, "S1", none,
       bad_digest, none, false},
      {"upper-case digest passes the shape check", {stick("S1")}, "S1", Profile::Purchaser, image(std::string(64, 'A')),
       "awaiting_confirm", purchaser_ready, "S1", "S1", none, purchaser_copy, true},
      // Lab.
      {"lab, no disks", {}, none, Profile::Lab, image(), "enumerating", lab_not_found, none, none, none, none, false},
      {"lab, no designated stick, a pick", {stick("S1")}, "S1", Profile::Lab, image(), "enumerating", lab_not_found,
       "S1", none, none, none, false},
      {"lab, designated attached, no pick", {stick("S1"), designated()}, none, Profile::Lab, image(), "enumerating",
       lab_pick, none, none, none, none, false},
      {"lab, designated attached, other pick", {stick("S1"), designated()}, "S1", Profile::Lab, image(),
       "enumerating", lab_pick, "S1", none, none, none, false},
      {"lab, designated picked", {stick("S1"), designated()}, designated_serial, Profile::Lab, image(),
       "awaiting_confirm", lab_ready, designated_serial, designated_serial, none, lab_copy, false},
      // The lab target is the first designated disk that is USB and not a system disk.
      {"lab, a non-USB disk with the designated serial comes first",
       {on_bus(designated(), Bus::Sata, false), designated()}, designated_serial, Profile::Lab, image(),
       "awaiting_confirm", lab_ready, designated_serial, designated_serial, none, lab_copy, false},
      {"lab, designated on another bus", {on_bus(designated(), Bus::Sata, true)}, designated_serial, Profile::Lab,
       image(), "enumerating", lab_pick, designated_serial, none, none, none, false},
      {"lab, two designated sticks", {designated(), designated()}, designated_serial, Profile::Lab, image(),
       "enumerating", lab_pick, designated_serial, none, ambiguous, none, false},
      {"lab, designated with a bad digest", {designated()}, designated_serial, Profile::Lab, image(""),
       "enumerating", lab_pick, designated_serial, none, bad_digest, none, false},
  };
  // "pick in another letter case" selects nothing, so the message is pick_one. "pick too small"
  // selects an ineligible row, giving pick_other with no dry run and no helper error. "a non-USB
  // disk with the serial comes first" targets that disk, so the helper reports an identity
  // mismatch. "lab, designated picked" reaches awaiting_confirm with the lab copy but no write. In
  // "lab, two designated sticks" both rows are eligible, since the lab has no shared-serial rule,
  // and the helper then finds two matches.
  for (const auto& c : cases) {
    const ConfirmGate gate = build_confirm_gate_with_iso(c.devices, c.pick, c.profile, c.iso);
    EXPECT_EQ(gate.phase, c.phase) << c.name;
    EXPECT_EQ(gate.message, c.message) << c.name;
    EXPECT_EQ(gate.selected ? std::optional(gate.selected->serial) : std::nullopt, c.selected) << c.name;
    EXPECT_EQ(gate.resolved_serial, c.resolved) << c.name;
    EXPECT_EQ(gate.helper_error, c.helper_error) << c.name;
    EXPECT_EQ(gate.confirm_copy, c.confirm_copy) << c.name;
    // can_confirm must follow the phase in every case, and a lab gate never allows a write.
    EXPECT_EQ(gate.can_confirm, c.phase == "awaiting_confirm") << c.name;
    EXPECT_EQ(gate.write_allowed, c.write_allowed) << c.name;
    EXPECT_FALSE(gate.write_started) << c.name;
    EXPECT_EQ(gate.profile, c.profile == Profile::Lab ? "lab" : "purchaser") << c.name;
    EXPECT_EQ(gate.iso, c.iso) << c.name;
    if (c.profile == Profile::Lab) {
      EXPECT_FALSE(gate.write_allowed) << c.name;
    }
  }
}

TEST_F(ConfirmGateTest, DesignatedPresentAndSelectedRowCopy) {
  // The designated stick on SATA is designated yet not USB, so designated_present is true with no
  // usable designated row; the picked 1-byte stick is the first row.
  const std::vector<DeviceCandidate> devices = {stick("S1", 1), on_bus(designated(), Bus::Sata, true)};
  const ConfirmGate gate = build_confirm_gate_with_iso(devices, "S1", Profile::Purchaser, image());
  EXPECT_TRUE(gate.designated_present) << "a designated stick on another bus still counts";
  ASSERT_EQ(gate.usb.size(), 2u);
  ASSERT_TRUE(gate.selected);
  EXPECT_EQ(*gate.selected, gate.usb[0]);
  EXPECT_FALSE(build_confirm_gate_with_iso({stick("S1")}, std::nullopt, Profile::Lab, image()).designated_present);

  // The picked row of two that share serial and size carries the reason.
  const ConfirmGate twins = build_confirm_gate_with_iso({stick("S1"), stick("S1")}, "S1", Profile::Purchaser, image());
  ASSERT_TRUE(twins.selected);
  EXPECT_EQ(twins.selected->reason_ja, shared);
}

TEST_F(ConfirmGateTest, ConfirmCopyIsNinetyFiveBytes) {
  // 95 counts the UTF-8 bytes of the purchaser confirm copy, not its characters; the phase
  // constants are 11 and 16 bytes, the lengths of their ASCII texts.
  const ConfirmGate gate = build_confirm_gate_with_iso({stick("S1")}, "S1", Profile::Purchaser, image());
  ASSERT_TRUE(gate.confirm_copy);
  EXPECT_EQ(gate.confirm_copy->size(), 95u);
  EXPECT_EQ(confirm_gate::phase_enumerating.size(), 11u);
  EXPECT_EQ(confirm_gate::phase_awaiting_confirm.size(), 16u);
}

TEST_F(ConfirmGateTest, CompactJsonKeysInOrderEveryKeyWritten) {
  // The shipping link appears nowhere in the JSON below, because from_resolved keeps only the four
  // IsoInfo fields.
  const ResolvedIso shipping{"37-N", "zelkor-37n.iso", std::string(64, 'b'), "https://example/dropped.iso",
                             purchaser_min};
  const ConfirmGate gate =
      build_confirm_gate_with_iso({stick("S1")}, "S1", Profile::Purchaser, IsoInfo::from_resolved(shipping));
  // The row appears twice with the same text, once in usb and once as selected.
  const std::string row =
      R"({"vendor":"SanDisk","product":"Ultra","serial":"S1","size":16008609792,"size_label":"14.9 GiB",)"
      R"("eligible":true,"reason_ja":null,"is_designated":false,"disk_name":"sdb","diskseq":42})";
  // Every key is present, with null for absent values such as reason_ja and helper_error.
  EXPECT_EQ(confirm_gate::to_json_compact(gate),
            R"({"phase":"awaiting_confirm","profile":"purchaser",)"
            R"("iso":{"media_id":"37-N","filename":"zelkor-37n.iso","size":2926379008,"sha256":")" +
                std::string(64, 'b') + R"("},"usb":[)" + row + R"(],"designated_present":false,"selected":)" + row +
                R"(,"can_confirm":true,"confirm_copy":"このUSBの内容はすべて消去されます。\n\nZelkorの起動USBを作成しますか？",)"
                R"("resolved_serial":"S1","helper_error":null,)"
                R"("message":"ISOとUSBの準備ができました。内容を確認して書き込みを開始できます。",)"
                R"("write_started":false,"write_allowed":true})");
}

TEST_F(ConfirmGateTest, PrettyJsonIndentedByTwoSpaces) {
  // With no disks, the lab gate stays enumerating with the not-found message, and the digest "x"
  // is shown as given because no dry run runs.
  const ConfirmGate gate = build_confirm_gate_with_iso({}, std::nullopt, Profile::Lab, IsoInfo{"37-E", "e.iso", 7, "x"});
  EXPECT_EQ(confirm_gate::to_json_pretty(gate),
            "{\n"
            "  \"phase\": \"enumerating\",\n"
            "  \"profile\": \"lab\",\n"
            "  \"iso\": {\n"
            "    \"media_id\": \"37-E\",\n"
            "    \"filename\": \"e.iso\",\n"
            "    \"size\": 7,\n"
            "    \"sha256\": \"x\"\n"
            "  },\n"
            "  \"usb\": [],\n"
            "  \"designated_present\": false,\n"
            "  \"selected\": null,\n"
            "  \"can_confirm\": false,\n"
            "  \"confirm_copy\": null,\n"
            "  \"resolved_serial\": null,\n"
            "  \"helper_error\": null,\n"
            "  \"message\": \"" + lab_not_found + "\",\n"
            "  \"write_started\": false,\n"
            "  \"write_allowed\": false\n"
            "}");
}

TEST_F(ConfirmGateTest, ProfileAndImageFromTheEnvironment) {
  // One stick of exactly the 37-I size: too small for the purchaser minimum, enough for the 37-E
  // and 37-I ones.
  const std::vector<DeviceCandidate> devices = {stick("S1", image_37i_size)};
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string profile;
    std::string media_id;
    std::optional<std::string> reason;
  } cases[] = {
      {{}, "purchaser", "37-N", "容量が不足しています"},
      {{{"KVIB_PROFILE", "lab"}}, "lab", "37-E", std::nullopt},
      {{{"KVIB_LAB_MODE", "1"}}, "lab", "37-E", std::nullopt},
      {{{"KVIB_PROFILE", "purchaser"}, {"KVIB_LAB_MODE", "1"}}, "purchaser", "37-N", "容量が不足しています"},
      // A lab switch forces the lab profile and picks its image, whose size is the minimum.
      {{{"KVIB_PROFILE", "purchaser"}, {"KVIB_LAB_37I", "1"}}, "lab", "37-I", std::nullopt},
  };
  // KVIB_PROFILE=purchaser beats KVIB_LAB_MODE, while KVIB_LAB_37I forces the lab profile whatever
  // KVIB_PROFILE says.
  for (const auto& c : cases) {
    for (const auto& [name, value] : c.env) setenv(name, value, 1);
    const ConfirmGate gate = confirm_gate::build_confirm_gate(devices, std::nullopt);
    // The variables are unset before the checks, so an ASSERT failure, which returns from the
    // test, does not leave them set for the next case.
    for (const auto& [name, value] : c.env) unsetenv(name);
    EXPECT_EQ(gate.profile, c.profile) << c.media_id;
    EXPECT_EQ(gate.iso.media_id, c.media_id) << c.profile;
    ASSERT_EQ(gate.usb.size(), 1u);
    EXPECT_EQ(gate.usb[0].reason_ja, c.reason) << c.profile << " " << c.media_id;
  }
}

TEST_F(ConfirmGateTest, GateForAProfileShowsTheBuiltInImage) {
  // Without switches, each profile shows its own built-in image, with the purchaser digest taken
  // from settings.
  const ConfirmGate purchaser = confirm_gate::build_confirm_gate_for({}, std::nullopt, Profile::Purchaser);
  EXPECT_EQ(purchaser.iso.media_id, "37-N");
  EXPECT_EQ(purchaser.iso.size, purchaser_min);
  EXPECT_EQ(purchaser.iso.sha256, settings::iso_sha256_37n);
  EXPECT_EQ(confirm_gate::build_confirm_gate_for({}, std::nullopt, Profile::Lab).iso.media_id, "37-E");

  // A switch beats the profile passed in, for the image and for the rows' minimum alike.
  setenv("KVIB_LAB_37I", "true", 1);
  // With the switch set, the profile text stays purchaser as passed and the image becomes 37-I.
  // The 37-I-sized stick passes because the rows' minimum follows the switch, and the purchaser
  // profile still allows the write.
  const ConfirmGate switched =
      confirm_gate::build_confirm_gate_for({stick("S1", image_37i_size)}, "S1", Profile::Purchaser);
  EXPECT_EQ(switched.profile, "purchaser");
  EXPECT_EQ(switched.iso.media_id, "37-I");
  EXPECT_EQ(switched.phase, "awaiting_confirm");
  EXPECT_TRUE(switched.write_allowed);
}

TEST_F(ConfirmGateTest, RowsMeasuredAgainstTheBuiltInImageNotTheGatesImage) {
  // A small shipping image does not let a stick below the built-in minimum through.
  const IsoInfo small{"37-N", "small.iso", 1'000'000, std::string(64, 'c')};
  const ConfirmGate gate =
      build_confirm_gate_with_iso({stick("S1", purchaser_min - 1)}, "S1", Profile::Purchaser, small);
  EXPECT_EQ(gate.usb[0].reason_ja, "容量が不足しています");
  // The picked row is ineligible, so the purchaser verdict stops at pick_other without a dry run.
  EXPECT_EQ(gate.message, pick_other);
}

}  // namespace
}  // namespace kvib
