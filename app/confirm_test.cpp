// The gate preview and `--confirm-gate`: the option rule, the image the gate shows by profile and
// manifest, and the mode as a child process against a loop device shown as a USB stick.
#include "app/confirm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "app/options.hpp"
#include "core/json.hpp"
#include "kvib/settings.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/network_test.hpp"
#include "tests/support/loop_device.hpp"
#include "tests/support/process.hpp"
#include "tests/support/profile_environment.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_network.hpp"
#include "tests/support/usb_sticks.hpp"

namespace kvib::confirm {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view manifest_path = "/Zelkor/download/MANIFEST.json";
const std::string digest(64, 'b');
const std::string stick_serial = "KVIBSTICK0042";
constexpr std::uint64_t stick_size = 16000000000;  // what the overlay says; the loop device is small

std::string manifest() {
  return R"({"artifacts":{"iso":{"media_id":"37-T","filename":"shipping.iso","sha256":")" + digest +
         R"(","size":2900000000,"url":")" + fixture::https_url("/Zelkor/download/iso/shipping.iso") + R"("}}})";
}

TEST(OptionRule, ValueIsTheNextArgumentUnchanged) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> value;
  } cases[] = {
      {{"app", "--confirm-gate", "--select-serial", "S1"}, "S1"},
      {{"app", "--select-serial", " S1 "}, " S1 "},
      {{"app", "--select-serial", ""}, ""},
      {{"app", "--select-serial", "--image", "x"}, "--image"},
      {{"app", "--select-serial", "A", "--select-serial", "B"}, "A"},
      {{"app", "--confirm-gate", "--select-serial"}, std::nullopt},
      {{"app", "--select-serial=S1"}, std::nullopt},
      {{"app", "--SELECT-SERIAL", "S1"}, std::nullopt},
      {{"--select-serial", "S1"}, "S1"},  // the program path is searched too
      {{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(options::option_value(c.args, options::select_serial), c.value) << ::testing::PrintToString(c.args);
}

class GatePreview : public fixture::NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    KVIB_SKIP_UNLESS(fixture::Need::loop_devices);
    dir_.emplace("kvib-gate");
  }
  // A loop device listed as the only disk, a USB stick of `stick_size` bytes.
  void attach_stick() {
    std::string why;
    loop_ = fixture::LoopDevice::attach(dir_->path() / "stick", 1 << 20, why);
    ASSERT_TRUE(loop_) << why;
    ASSERT_EQ(fixture::show_usb_sticks({fixture::usb_stick_entry(*loop_, stick_serial, stick_size)}), "");
  }
  fixture::Outcome run_mode(const std::vector<std::string>& args) {
    return fixture::start_program(KVIB_CONFIRM_PROBE, args).finish();
  }

  fixture::ProfileEnvironment profile_;
  std::optional<fixture::TempDir> dir_;
  std::unique_ptr<fixture::LoopDevice> loop_;
};

TEST_F(GatePreview, PurchaserShowsTheManifestImageOrFallsBackSilently) {
  ASSERT_NO_FATAL_FAILURE(attach_stick());
  auto unreachable = list_and_preview(stick_serial);
  ASSERT_TRUE(unreachable) << unreachable.error();
  EXPECT_EQ(unreachable->iso.media_id, "37-N");
  EXPECT_EQ(unreachable->profile, "purchaser");
  ASSERT_TRUE(unreachable->selected);
  EXPECT_EQ(unreachable->selected->serial, stick_serial);

  start_server();
  server_->route(std::string(manifest_path), fixture::ok(manifest()));
  auto served = list_and_preview(std::nullopt);
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->iso, (IsoInfo{"37-T", "shipping.iso", 2900000000, digest}));
  EXPECT_FALSE(served->selected);
  ASSERT_EQ(served->usb.size(), 1u);
  EXPECT_TRUE(served->usb[0].eligible);
  EXPECT_EQ(server_->requests(manifest_path), 1u);
}

// A manifest redirected to plain http is refused as an unreachable one is: the gate shows the
// built-in image, not the one the http manifest names.
TEST_F(GatePreview, ManifestRedirectedToHttpFallsBack) {
  start_server();
  std::string why;
  auto plain = fixture::HttpsServer::start_plain(why, 8080);
  ASSERT_TRUE(plain) << why;
  plain->route("/m.json", fixture::ok(manifest()));
  server_->route(std::string(manifest_path),
                 fixture::redirect_to("http://" + std::string(settings::media_host) + ":8080/m.json"));
  auto gate = list_and_preview(std::nullopt);
  ASSERT_TRUE(gate) << gate.error();
  EXPECT_EQ(gate->iso.media_id, "37-N");
  EXPECT_EQ(plain->requests("/m.json"), 0u);
}

// The gate mode's peak resident size in KiB, from the "VmHWM:" line it reports as it ends
// (0 when there is none); its standard output in `out`.
long run_measured_gate(std::string& out) {
  auto r = fixture::start_program(KVIB_CONFIRM_PEAK_PROBE, {"--confirm-gate"}).finish();
  out = r.out;
  const auto at = r.err.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stol(r.err.substr(at + 6));
}

// A manifest of 256 MiB of blanks, sent chunked: the gate mode reads no more than its limit of
// it, so the mode grows no more than with a manifest of a few hundred bytes, and shows the
// built-in image.
TEST_F(GatePreview, AHugeManifestDoesNotFillTheMode) {
  start_server();
  std::string out;
  server_->route(std::string(manifest_path), fixture::ok(manifest()));
  const long small_kib = run_measured_gate(out);
  ASSERT_GT(small_kib, 0);
  EXPECT_THAT(out, HasSubstr("\"media_id\": \"37-T\""));

  server_->route(std::string(manifest_path), fixture::chunked(std::string(1 << 20, ' '), 256));
  const long huge_kib = run_measured_gate(out);
  EXPECT_THAT(out, HasSubstr("\"media_id\": \"37-N\""));
  EXPECT_LT(huge_kib, small_kib + 32 * 1024) << "peak resident sizes in KiB";
}

TEST_F(GatePreview, LabNeverAsksForTheManifest) {
  ASSERT_NO_FATAL_FAILURE(attach_stick());
  start_server();
  server_->route(std::string(manifest_path), fixture::ok(manifest()));
  ::setenv("KVIB_PROFILE", "lab", 1);
  auto gate = list_and_preview(stick_serial);
  ASSERT_TRUE(gate) << gate.error();
  EXPECT_EQ(gate->profile, "lab");
  EXPECT_EQ(gate->iso.media_id, "37-E");
  EXPECT_EQ(server_->requests(manifest_path), 0u);
}

TEST_F(GatePreview, ModeExitCodes) {
  ASSERT_NO_FATAL_FAILURE(attach_stick());
  start_server();
  server_->route(std::string(manifest_path), fixture::ok(manifest()));

  auto chosen = run_mode({"--confirm-gate", "--select-serial", stick_serial});
  EXPECT_EQ(chosen.status, 0) << chosen.err;
  auto gate = json::parse(chosen.out);
  ASSERT_TRUE(gate) << chosen.out;
  EXPECT_EQ((*gate)["iso"]["filename"], "shipping.iso");
  EXPECT_EQ((*gate)["selected"]["serial"], stick_serial);
  EXPECT_EQ((*gate)["can_confirm"], true);
  EXPECT_TRUE(chosen.out.ends_with("}\n"));
  EXPECT_THAT(chosen.out, HasSubstr("\n  \"phase\": \"awaiting_confirm\",\n"));
  EXPECT_EQ(chosen.err, "");

  // Untrimmed: the trailing blank selects nothing, and no designated stick is present.
  auto blank = run_mode({"--confirm-gate", "--select-serial", stick_serial + " "});
  EXPECT_EQ(blank.status, 3) << blank.err;
  EXPECT_THAT(blank.out, HasSubstr("\"selected\": null"));
  // An option in last place has no value.
  EXPECT_EQ(run_mode({"--confirm-gate", "--select-serial"}).status, 3);
}

// The mode prints the rows the window shows: a stick without a serial and two sticks that share
// one (and a size) cannot be picked, and a pick of the shared serial is not confirmable.
TEST_F(GatePreview, ModeShowsTheRowsThatCanNeverBeWritten) {
  std::vector<std::unique_ptr<fixture::LoopDevice>> loops;
  std::vector<fixture::UsbStickEntry> entries;
  const std::string serials[] = {"", "KVIBTWIN0001", "KVIBTWIN0001"};
  for (std::size_t i = 0; i < std::size(serials); ++i) {
    std::string why;
    loops.push_back(fixture::LoopDevice::attach(dir_->path() / ("stick" + std::to_string(i)), 1 << 20, why));
    ASSERT_TRUE(loops.back()) << why;
    entries.push_back(fixture::usb_stick_entry(*loops.back(), serials[i], stick_size));
  }
  ASSERT_EQ(fixture::show_usb_sticks(entries), "");
  start_server();
  server_->route(std::string(manifest_path), fixture::ok(manifest()));

  auto r = run_mode({"--confirm-gate", "--select-serial", "KVIBTWIN0001"});
  EXPECT_EQ(r.status, 3) << r.err;
  auto gate = json::parse(r.out);
  ASSERT_TRUE(gate) << r.out;
  ASSERT_EQ((*gate)["usb"].size(), 3u) << r.out;
  // The rows come in the order of the disks' names.
  for (const auto& row : (*gate)["usb"]) {
    EXPECT_EQ(row["eligible"], false) << row.dump();
    EXPECT_EQ(row["reason_ja"], row["serial"] == "" ? std::string("シリアル番号がないため選択できません")
                                                    : std::string("同じシリアル番号のUSBが複数接続されているため選択できません"))
        << row.dump();
  }
  EXPECT_EQ((*gate)["can_confirm"], false);
  EXPECT_EQ((*gate)["helper_error"], nullptr);
}

TEST_F(GatePreview, ModeWithTheDesignatedStick) {
  std::string why;
  loop_ = fixture::LoopDevice::attach(dir_->path() / "stick", 1 << 20, why);
  ASSERT_TRUE(loop_) << why;
  ASSERT_EQ(fixture::show_usb_sticks({fixture::usb_stick_entry(*loop_, std::string(settings::test_stick_serial),
                                                               settings::test_stick_size)}),
            "");
  auto none = run_mode({"--confirm-gate"});
  EXPECT_EQ(none.status, 0) << none.out << none.err;
  EXPECT_THAT(none.out, HasSubstr("\"designated_present\": true"));
  EXPECT_THAT(none.out, HasSubstr("\"media_id\": \"37-N\""));
  EXPECT_EQ(run_mode({"--confirm-gate", "--select-serial", "NO-SUCH-STICK"}).status, 0);
}

TEST_F(GatePreview, ModeWhenDisksCannotBeListed) {
  ASSERT_EQ(fixture::make_sys_block_unlistable(), "");
  auto r = run_mode({"--confirm-gate"});
  EXPECT_EQ(r.status, 4);
  EXPECT_THAT(r.err, StartsWith("confirm-gate error: "));
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace kvib::confirm
