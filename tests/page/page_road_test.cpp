// The purchaser's road through the real window on real parts: a loop device shown as a USB stick,
// the installed application, its helper service running as root behind units enabled with the
// real systemctl, the shipping manifest and image from the local HTTPS server of the media host.
// Everything happens in the private mount and network namespaces of this test process, which its
// children (display, driver, window, helper) inherit. Screenshots of each state go to
// KVIB_SCREENSHOT_DIR.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/linux/fd.hpp"
#include "kvib/settings.hpp"
#include "page_window.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/installed_app.hpp"
#include "tests/support/polkit.hpp"
#include "tests/support/loop_device.hpp"
#include "tests/support/process.hpp"
#include "tests/support/requirements.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_network.hpp"
#include "tests/support/usb_sticks.hpp"
#include "tests/support/window_failures.hpp"

namespace kvib {
namespace {

namespace fs = std::filesystem;
using page_test::json;
using page_test::PageWindow;

const std::string stick_serial = "ROADSTICK0001";
constexpr std::uint64_t shown_stick_size = 16000000000;  // "14.9 GiB"
const std::string image_name = "zelkor-road.iso";

std::uint64_t image_size() {
  // The timing run of bench/page_road.sh asks for a larger image.
  const char* mib = std::getenv("KVIB_ROAD_IMAGE_MIB");
  return (mib ? std::strtoull(mib, nullptr, 10) : 6) << 20;
}

// bench/page_road.sh sets this to time the window's write against the one-shot write.
bool timing_run() { return std::getenv("KVIB_ROAD_TIMING") != nullptr; }

using fixture::sha256_hex;

using fixture::random_bytes;

using fixture::systemctl;

const std::string socket_unit = std::string(settings::app_id) + ".helper.socket";

// The arguments the installed service unit starts the helper with, after --listen-xpc.
std::vector<std::string> unit_helper_args() {
  const fs::path unit = fs::path(std::string(settings::systemd_unit_dir)) /
                        (std::string(settings::helper_service_name) + ".service");
  std::ifstream in(unit);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("ExecStart=")) continue;
    std::istringstream words(line.substr(10));
    for (std::string w; words >> w;) args.push_back(w);
  }
  // program, --listen-xpc, then the rules
  return args.size() > 2 ? std::vector<std::string>(args.begin() + 2, args.end()) : args;
}

// The manifest naming `image` as `name`.
void publish_manifest(fixture::HttpsServer& server, const std::string& name, const std::string& image) {
  const json iso = {{"filename", name},
                    {"media_id", "37-N"},
                    {"sha256", sha256_hex(image)},
                    {"size", image.size()},
                    {"url", fixture::https_url("/Zelkor/download/" + name)}};
  server.route("/Zelkor/download/MANIFEST.json", fixture::ok(json{{"artifacts", {{"iso", iso}}}}.dump()));
}

// The shared stage: namespaces, the installed application, the stick, the media server.
struct Stage {
  std::string skip;   // the machine lacks root or a kernel feature
  std::string error;  // the stage could not be built: every test fails with it
  std::unique_ptr<fixture::Polkit> polkit;
  std::unique_ptr<fixture::TempDir> work;
  std::unique_ptr<fixture::LoopDevice> stick;
  std::unique_ptr<fixture::HttpsServer> server;
  std::string image;
  fs::path cache() const { return work->path() / "cache"; }
};
Stage* stage = nullptr;

std::string build_stage(Stage& s) {
  using fixture::Need;
  s.skip = fixture::lacking({Need::root, Need::mount_namespace, Need::network_namespace, Need::loop_devices});
  if (!s.skip.empty()) return {};
  std::string why;
  const fixture::TestNetwork* network = fixture::enter_test_network(why);
  if (!network) return why;
  if (auto e = fixture::install_application(fixture::this_build()); !e.empty()) return e;
  // Every write asks polkit, which says yes here.
  s.polkit = fixture::Polkit::start(fixture::built_polkit_policy(), fixture::PolkitRule::Yes,
                                    fixture::PolkitSetup::Running, why);
  if (!s.polkit) return why;
  s.work = std::make_unique<fixture::TempDir>("kvib-road");
  s.image = random_bytes(image_size());
  s.stick = fixture::LoopDevice::attach(s.work->path() / "stick.img", image_size() + (1 << 20), why, 'Z');
  if (!s.stick) return why;
  if (auto e = fixture::show_usb_sticks({fixture::usb_stick_entry(*s.stick, stick_serial, shown_stick_size)});
      !e.empty())
    return e;
  s.server = fixture::HttpsServer::start(network->certs, why);
  if (!s.server) return why;
  // Slow enough that the window's status line can be caught while the image arrives (the timing
  // run wants it at once).
  s.server->route("/Zelkor/download/" + image_name,
                  timing_run() ? fixture::ok(s.image)
                               : fixture::in_slow_pieces(s.image, 512 << 10, std::chrono::milliseconds(60)));
  publish_manifest(*s.server, image_name, s.image);
  fs::create_directories(s.cache());
  return {};
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    webdriver::report_window_test_failures();
    stage = new Stage;
    stage->error = build_stage(*stage);
  }
  void TearDown() override { delete stage; }
};
[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

webdriver::Harness::Options window_options(std::string_view profile) {
  return {.args = {},
          .extra_env = {"KVIB_PROFILE=" + std::string(profile), "XDG_CACHE_HOME=" + stage->cache().string(),
                        "CURL_CA_BUNDLE=" + std::string(std::getenv("CURL_CA_BUNDLE") ? std::getenv("CURL_CA_BUNDLE") : "")}};
}

// The write started from the window ends with the completion panel or a failure on the status
// line; a write of the test images takes seconds.
bool wait_for_the_write_to_end(PageWindow& window) {
  return window.wait_for("!document.getElementById('donePanel').hidden || "
                         "document.getElementById('writeStatus').className === 'status fail'",
                         std::chrono::seconds(120));
}

fs::path screenshot(std::string_view name) { return fs::path(KVIB_SCREENSHOT_DIR) / (std::string(name) + ".png"); }

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!stage->skip.empty()) GTEST_SKIP() << stage->skip;
    ASSERT_TRUE(stage->error.empty()) << stage->error;
    fs::create_directories(KVIB_SCREENSHOT_DIR);
  }
  void TearDown() override {
    if (!stage->skip.empty() || !stage->error.empty()) return;
    (void)systemctl({"disable", socket_unit});
    EXPECT_EQ(fixture::show_usb_sticks({fixture::usb_stick_entry(*stage->stick, stick_serial, shown_stick_size)}), "");
  }

  // The window of the installed application.
  std::unique_ptr<PageWindow> open(std::string_view profile) {
    std::string why;
    auto window = PageWindow::open(why, window_options(profile), fs::path(std::string(settings::app_program)));
    EXPECT_TRUE(window) << why;
    return window;
  }

  // The helper's units enabled and its service running, then the window, once it lists the
  // `rows` sticks shown.
  std::unique_ptr<PageWindow> open_with_helper(std::string_view profile, int rows = 1) {
    EXPECT_EQ(systemctl({"enable", socket_unit}).status, 0);
    std::string why;
    helper_ = fixture::HelperService::start(unit_helper_args(), why);
    EXPECT_TRUE(helper_) << why;
    auto window = open(profile);
    if (!helper_ || !window ||
        !window->wait_for("document.querySelectorAll('#list .usb').length === " + std::to_string(rows),
                          webdriver::start_timeout))
      return nullptr;
    return window;
  }

  std::unique_ptr<fixture::HelperService> helper_;
};

TEST_F(Road, APurchaserWritesTheImageFromTheWindowAndSeesTheVerifiedDigest) {
  // Setup: the helper's units are installed but not enabled.
  {
    auto window = open("purchaser");
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->wait_for("!document.getElementById('setup').hidden", webdriver::start_timeout));
    EXPECT_EQ(window->script("return document.getElementById('setupBody').textContent"),
              "管理者の許可が必要です。許可されないとUSBを作成できません。");
    window->screenshot(screenshot("01-setup"));
  }

  auto window = open_with_helper("purchaser");
  ASSERT_TRUE(window);
  json s = window->screen();
  EXPECT_FALSE(s["setup"]);
  EXPECT_EQ(s["isoName"], image_name);
  EXPECT_EQ(s["rows"][0]["name"], "KVIBTEST Loop Stick");
  EXPECT_EQ(s["rows"][0]["sub"], "容量: 14.9GB");
  EXPECT_EQ(s["rows"][0]["classes"], "usb");
  window->screenshot(screenshot("02-choosing"));

  window->click("#list .usb");
  ASSERT_TRUE(window->wait_for("!document.getElementById('confirmPanel').hidden"));
  s = window->screen();
  EXPECT_EQ(s["pickedName"], "KVIBTEST Loop Stick");
  EXPECT_EQ(s["pickedSize"], "容量: 14.9GB");
  EXPECT_TRUE(s["startEnabled"]);
  window->screenshot(screenshot("03-confirming"));

  // Every text the status line shows, in order.
  window->script(R"(window.kvibStatuses = [];
    const line = document.getElementById('writeStatus');
    new MutationObserver(() => window.kvibStatuses.push(line.textContent))
      .observe(line, { childList: true, characterData: true, subtree: true });)");
  window->click("#start");
  ASSERT_TRUE(window->wait_for("/イメージを取得しています… \\([0-9]+%\\)/.test(document.getElementById('writeStatus').textContent)",
                               std::chrono::seconds(30)));
  s = window->screen();
  EXPECT_EQ(s["statusClass"], "status busy");
  EXPECT_TRUE(s["locked"]);
  EXPECT_FALSE(s["startEnabled"]);
  window->script("document.getElementById('writeStatus').scrollIntoView({ block: 'end' });");
  window->screenshot(screenshot("04-writing"));

  ASSERT_TRUE(wait_for_the_write_to_end(*window));
  s = window->screen();
  ASSERT_TRUE(s["done"]) << s["status"];
  const std::string device = fixture::read_file(stage->stick->path(), 0, stage->image.size());
  EXPECT_EQ(s["doneSha"], sha256_hex(device));
  EXPECT_EQ(s["doneSha"], sha256_hex(stage->image));
  EXPECT_EQ(s["status"], "完了しました");
  EXPECT_FALSE(s["confirm"]);
  EXPECT_TRUE(s["locked"]) << "the list stays locked until it is read again";
  window->script("document.querySelector('#donePanel details').open = true;");
  window->screenshot(screenshot("05-done"));

  const json statuses = window->script("return window.kvibStatuses");
  bool with_percent = false;
  for (const auto& text : statuses) with_percent |= text.get<std::string>().find("%)") != std::string::npos;
  EXPECT_TRUE(with_percent) << statuses;
  EXPECT_EQ(statuses.front(), "準備しています…") << statuses;

  window->click("#refresh");
  ASSERT_TRUE(window->wait_for("document.getElementById('donePanel').hidden"));
  s = window->screen();
  EXPECT_FALSE(s["locked"]);
  EXPECT_TRUE(s["confirm"]) << "the stick is still there and still chosen";
}

TEST_F(Road, TheLabProfileNeverOffersTheWrite) {
  // The designated test stick, which the lab gate confirms but never lets write.
  ASSERT_EQ(fixture::show_usb_sticks({fixture::usb_stick_entry(*stage->stick, std::string(settings::test_stick_serial),
                                                               settings::test_stick_size)}),
            "");
  auto window = open_with_helper("lab");
  ASSERT_TRUE(window);
  const auto gate = window->session().execute_async_script(
      R"(const done = arguments[arguments.length - 1];
         window.__KVIB__.invoke('gui_confirm_preview', { serial: arguments[0] })
           .then((g) => done([g.profile, g.can_confirm, g.write_allowed]), (e) => done(String(e)));)",
      json::array({settings::test_stick_serial}));
  ASSERT_TRUE(gate) << gate.error();
  EXPECT_EQ(*gate, json::parse(R"(["lab", true, false])")) << "the lab gate confirms the designated stick";
  window->click("#list .usb");
  ASSERT_TRUE(window->wait_for("document.querySelector('#list .usb.selected') !== null"));
  const json s = window->script(R"(return { confirm: !document.getElementById('confirmPanel').hidden,
                                            start: !document.getElementById('start').disabled,
                                            badge: document.getElementById('usbBadge').className,
                                            hint: document.getElementById('selectHint').textContent })");
  EXPECT_EQ(s, json::parse(R"({"confirm": false, "start": false, "badge": "badge pending", "hint": ""})"));
}

// What step 03 showed is what is written, or nothing: between step 03 and the start the stick is
// replaced by another disk with its serial, or changes, or is swapped while the image downloads.
// Each time nothing is written on either disk, the failure is shown and the list read again;
// then the stick left as it was is written.
TEST_F(Road, OnlyTheStickStep03ShowedIsWritten) {
  std::string why;
  auto attached = fixture::LoopDevice::attach(stage->work->path() / "other.img", image_size() + (1 << 20), why, 'R');
  ASSERT_TRUE(attached) << why;
  fixture::LoopDevice* other = attached.get();
  const fs::path other_file = other->backing();
  // An image of its own, not cached and slow to arrive, so that the stick can be swapped while it
  // downloads.
  const std::string image = random_bytes(image_size(), 32);
  const std::string name = "zelkor-road-swap.iso";
  stage->server->route("/Zelkor/download/" + name,
                       fixture::in_slow_pieces(image, 256 << 10, std::chrono::milliseconds(300)));
  publish_manifest(*stage->server, name, image);
  struct Restore {
    ~Restore() { publish_manifest(*stage->server, image_name, stage->image); }
  } restore;

  const auto entry = [&](const fixture::LoopDevice& loop, std::string model, std::uint64_t size) {
    auto e = fixture::usb_stick_entry(loop, stick_serial, size);
    e.vendor = "Kvibtest";
    e.model = std::move(model);
    return e;
  };
  const auto original = [&] { return entry(*stage->stick, "Original", shown_stick_size); };
  const auto show = [](const std::vector<fixture::UsbStickEntry>& sticks) {
    ASSERT_EQ(fixture::show_usb_sticks(sticks), "");
  };
  show({original()});
  auto window = open_with_helper("purchaser");
  ASSERT_TRUE(window);

  const std::string step03_settled =
      "!previewPending && !document.getElementById('confirmPanel').hidden && "
      "!document.getElementById('start').disabled";
  const auto disks = [&] { return std::pair(fixture::read_file(stage->stick->path()), fixture::read_file(other->path())); };
  bool first = true;
  // Step 03 names the original stick, as a click on its row (the first time) or a refresh shows it.
  const auto show_original_in_step03 = [&] {
    show({original()});
    window->click(first ? "#list .usb" : "#refresh");
    first = false;
    ASSERT_TRUE(window->wait_for(step03_settled + " && document.getElementById('pickedName').textContent === "
                                 "'Kvibtest Original'"));
    ASSERT_EQ(window->screen()["pickedSize"], "容量: 14.9GB");
  };
  const auto expect_refused = [&](const std::pair<std::string, std::string>& before, const std::string& name_now,
                                  const std::string& size_now) {
    ASSERT_TRUE(window->wait_for("document.getElementById('writeStatus').className === 'status fail' || "
                                 "!document.getElementById('donePanel').hidden",
                                 std::chrono::seconds(60)));
    ASSERT_EQ(window->screen()["status"], "失敗: confirm gate not satisfied");
    ASSERT_TRUE(window->wait_for(step03_settled)) << "the list is read again";
    const json s = window->screen();
    EXPECT_EQ(s["pickedName"], name_now) << "step 03 shows the disk attached now";
    EXPECT_EQ(s["pickedSize"], size_now);
    EXPECT_TRUE(disks() == before) << "nothing was written on either disk";
  };

  struct Case {
    const char* what;
    std::function<std::vector<fixture::UsbStickEntry>()> now;
    std::string name_now, size_now;
  } cases[] = {
      {"another disk with the serial and another size", [&] { return std::vector{entry(*other, "Replacement", 64000000000)}; },
       "Kvibtest Replacement", "容量: 59.6GB"},
      {"another disk alike in vendor, product, size and serial",
       [&] { return std::vector{entry(*other, "Original", shown_stick_size)}; }, "Kvibtest Original", "容量: 14.9GB"},
      {"the stick's size changed only", [&] { return std::vector{entry(*stage->stick, "Original", 32000000000)}; },
       "Kvibtest Original", "容量: 29.8GB"},
      {"the stick's product changed only", [&] { return std::vector{entry(*stage->stick, "Original 2", shown_stick_size)}; },
       "Kvibtest Original 2", "容量: 14.9GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    show_original_in_step03();
    const auto before = disks();
    show(c.now());
    window->click("#start");
    expect_refused(before, c.name_now, c.size_now);
  }

  {
    SCOPED_TRACE("another medium behind the same disk name");
    show({entry(*other, "Original", shown_stick_size)});
    window->click("#refresh");
    ASSERT_TRUE(window->wait_for(step03_settled + " && document.getElementById('pickedName').textContent === "
                                 "'Kvibtest Original'"));
    const fs::path backing = stage->work->path() / "other-2.img";
    fixture::write_file(backing, std::string(image_size() + (1 << 20), 'S'));
    const auto seq_before = entry(*other, "Original", shown_stick_size).diskseq;
    ASSERT_EQ(other->rebind(backing), "");
    ASSERT_NE(entry(*other, "Original", shown_stick_size).diskseq, seq_before) << "a new medium, a new number";
    const auto before = disks();
    show({entry(*other, "Original", shown_stick_size)});
    window->click("#start");
    expect_refused(before, "Kvibtest Original", "容量: 14.9GB");
    EXPECT_TRUE(fixture::read_file(other_file) == std::string(image_size() + (1 << 20), 'R'))
        << "the medium step 03 showed was not written either";
  }

  {
    SCOPED_TRACE("another disk alike in all the rest, swapped in during the download");
    show_original_in_step03();
    const auto before = disks();
    window->click("#start");
    ASSERT_TRUE(window->wait_for(
        "/イメージを取得しています… \\([0-9]+%\\)/.test(document.getElementById('writeStatus').textContent)",
        std::chrono::seconds(30)));
    show({entry(*other, "Original", shown_stick_size)});
    expect_refused(before, "Kvibtest Original", "容量: 14.9GB");
    EXPECT_TRUE(fs::exists(stage->cache() / settings::app_id / name)) << "the download itself went through";
  }

  // Left as step 03 showed it, the stick is written (from the cache now).
  show_original_in_step03();
  const std::string other_before = fixture::read_file(other->path());
  window->click("#start");
  ASSERT_TRUE(wait_for_the_write_to_end(*window));
  const json s = window->screen();
  ASSERT_TRUE(s["done"]) << s["status"];
  EXPECT_EQ(s["doneSha"], sha256_hex(image));
  EXPECT_TRUE(fixture::read_file(stage->stick->path(), 0, image.size()) == image);
  EXPECT_TRUE(fixture::read_file(other->path()) == other_before);
}

// Sticks as shops sell them, side by side in the window: one that reports no serial, one whose
// serial is all blanks, two alike in serial and size, two that share only the serial, a too small
// one, and one of its own. Those that could never be written are dimmed with the reason and take
// no click; the first of the two that share only the serial can be chosen.
// Only the stick of its own is a device: the list reads nothing but sysfs.
TEST_F(Road, SticksThatCanNeverBeWrittenAreDimmedWithTheReason) {
  const auto entry = [](std::string name, std::string serial, std::uint64_t size, std::string model) {
    fixture::UsbStickEntry e;
    e.name = std::move(name);
    e.dev = "259:" + std::to_string(900 + e.name.back());
    e.size = size;
    e.serial = std::move(serial);
    e.model = std::move(model);
    return e;
  };
  ASSERT_EQ(fixture::show_usb_sticks({entry("kvibrow1", "", shown_stick_size, "No Serial"),
                                      entry("kvibrow2", "    ", shown_stick_size, "Blank Serial"),
                                      entry("kvibrow3", "TWIN00001", shown_stick_size, "Twin A"),
                                      entry("kvibrow4", "TWIN00001", shown_stick_size, "Twin B"),
                                      entry("kvibrow5", "PAIR00001", shown_stick_size, "Pair Small"),
                                      entry("kvibrow6", "PAIR00001", 32000000000, "Pair Large"),
                                      entry("kvibrow7", "TINY00001", 1000000000, "Tiny"),
                                      fixture::usb_stick_entry(*stage->stick, stick_serial, shown_stick_size)}),
            "");
  auto window = open_with_helper("purchaser", 8);
  ASSERT_TRUE(window);
  const std::string no_serial = "容量: 14.9GB — シリアル番号がないため選択できません";
  const std::string shared = " — 同じシリアル番号のUSBが複数接続されているため選択できません";
  const json want = json::parse(R"([
    {"name": "KVIBTEST No Serial", "classes": "usb ineligible"},
    {"name": "KVIBTEST Blank Serial", "classes": "usb ineligible"},
    {"name": "KVIBTEST Twin A", "classes": "usb ineligible"},
    {"name": "KVIBTEST Twin B", "classes": "usb ineligible"},
    {"name": "KVIBTEST Pair Small", "classes": "usb"},
    {"name": "KVIBTEST Pair Large", "classes": "usb ineligible"},
    {"name": "KVIBTEST Tiny", "classes": "usb ineligible"},
    {"name": "KVIBTEST Loop Stick", "classes": "usb"}])");
  const std::string subs[] = {no_serial,
                              no_serial,
                              "容量: 14.9GB" + shared,
                              "容量: 14.9GB" + shared,
                              "容量: 14.9GB",
                              "容量: 29.8GB" + shared,
                              "容量: 953.7MB — 容量が不足しています",
                              "容量: 14.9GB"};
  json s = window->screen();
  ASSERT_EQ(s["rows"].size(), want.size()) << s["rows"];
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(s["rows"][i]["name"], want[i]["name"]) << i;
    EXPECT_EQ(s["rows"][i]["classes"], want[i]["classes"]) << want[i]["name"];
    EXPECT_EQ(s["rows"][i]["sub"], subs[i]) << want[i]["name"];
  }
  const json dimmed = window->script(
      "return Array.from(document.querySelectorAll('#list .usb')).map((r) => getComputedStyle(r).opacity);");
  EXPECT_EQ(dimmed, json::parse(R"(["0.42", "0.42", "0.42", "0.42", "1", "0.42", "0.42", "1"])"));
  const std::string choose_hint = "書き込むUSBを選んでください。";
  EXPECT_EQ(s["hint"], choose_hint);
  window->script("document.getElementById('list').scrollIntoView({ block: 'start' });");
  window->screenshot(screenshot("06-sticks-that-cannot-be-written"));

  // A dimmed row takes no click. The page selects by serial, so the click goes first to the one
  // whose serial no other row has: taken, it would mark that row and clear the hint.
  window->click("#list .usb:nth-child(7)");
  ASSERT_TRUE(window->wait_for("!previewPending"));
  s = window->screen();
  for (const auto& row : s["rows"])
    EXPECT_EQ(row["classes"].get<std::string>().find("selected"), std::string::npos) << row["name"];
  EXPECT_FALSE(s["confirm"]);
  EXPECT_EQ(s["hint"], choose_hint);

  // Then the pair, the dimmed one clicked first: the eligible one opens step 03 naming itself.
  window->click("#list .usb:nth-child(6)");
  window->click("#list .usb:nth-child(5)");
  ASSERT_TRUE(window->wait_for("!document.getElementById('confirmPanel').hidden"));
  s = window->screen();
  EXPECT_EQ(s["pickedName"], "KVIBTEST Pair Small");
  EXPECT_EQ(s["pickedSize"], "容量: 14.9GB");
  EXPECT_EQ(s["rows"][4]["classes"], "usb selected");
  // The page marks the rows of the chosen serial; the other one stays dimmed.
  EXPECT_EQ(s["rows"][5]["classes"], "usb ineligible selected");
}

// Serials as some sticks report them, with blanks after or before them: the stick is written
// like any other, and the completion panel shows the digest of what it holds.
TEST_F(Road, AStickWhoseSerialHasBlanksAroundItIsWritten) {
  const std::string serials[] = {"ROADTRAIL001    ", " ROADLEAD0001"};
  ASSERT_EQ(fixture::show_usb_sticks({fixture::usb_stick_entry(*stage->stick, serials[0], shown_stick_size)}), "");
  auto window = open_with_helper("purchaser");
  ASSERT_TRUE(window);
  for (const auto& serial : serials) {
    SCOPED_TRACE("serial \"" + serial + "\"");
    ASSERT_EQ(fixture::show_usb_sticks({fixture::usb_stick_entry(*stage->stick, serial, shown_stick_size)}), "");
    {
      // What an earlier write left is cleared through the device itself.
      linux::UniqueFd fd(::open(stage->stick->path().c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(fd);
      ASSERT_TRUE(linux::write_all(fd.get(), std::string(stage->image.size(), 'Z')));
      ASSERT_EQ(::fsync(fd.get()), 0);
    }
    ASSERT_NE(fixture::read_file(stage->stick->path(), 0, stage->image.size()), stage->image);
    window->click("#refresh");
    ASSERT_TRUE(window->wait_for("!previewPending && document.querySelectorAll('#list .usb').length === 1"));
    window->click("#list .usb");
    ASSERT_TRUE(window->wait_for("!document.getElementById('confirmPanel').hidden"));
    ASSERT_TRUE(window->screen()["startEnabled"]);
    window->click("#start");
    ASSERT_TRUE(wait_for_the_write_to_end(*window));
    const json s = window->screen();
    ASSERT_TRUE(s["done"]) << s["status"];
    EXPECT_EQ(s["doneSha"], sha256_hex(stage->image));
    EXPECT_TRUE(fixture::read_file(stage->stick->path(), 0, stage->image.size()) == stage->image)
        << "the stick holds the image";
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Not a check: the figures of bench/page_road.sh. From the click on the start button to the
// completion panel with the image already cached, against `--write-once` of the same image onto
// the same stick plus one `openssl dgst -sha256` of the image (the window's flow hashes the
// cached image once more before the helper does).
TEST_F(Road, TimingOfTheWindowsWriteAgainstTheOneShotWrite) {
  if (!timing_run()) GTEST_SKIP() << "timing only for bench/page_road.sh";
  const int runs = std::getenv("RUNS") ? std::atoi(std::getenv("RUNS")) : 5;
  auto window = open_with_helper("purchaser");
  ASSERT_TRUE(window);
  window->click("#list .usb");
  ASSERT_TRUE(window->wait_for("!document.getElementById('confirmPanel').hidden"));
  window->script(R"(
    document.getElementById('start').addEventListener('click', () => { window.kvibClicked = performance.now(); }, true);
    const done = document.getElementById('donePanel');
    new MutationObserver(() => { if (!done.hidden) window.kvibDone = performance.now(); })
      .observe(done, { attributes: true, attributeFilter: ['hidden'] });)");

  const auto write_in_window = [&] {
    window->script("window.kvibDone = undefined;");
    window->click("#start");
    EXPECT_TRUE(window->wait_for("window.kvibDone !== undefined || "
                                 "document.getElementById('writeStatus').className === 'status fail'",
                                 std::chrono::seconds(600)));
    const json ms = window->script("return window.kvibDone - window.kvibClicked");
    window->click("#refresh");
    EXPECT_TRUE(window->wait_for("!document.getElementById('confirmPanel').hidden"));
    return ms.is_number() ? ms.get<double>() / 1000 : -1.0;
  };
  (void)write_in_window();  // the first one downloads the image into the cache

  const fs::path cached = stage->cache() / settings::app_id / image_name;
  ASSERT_TRUE(fs::exists(cached));
  std::vector<std::string> env = window_options("purchaser").extra_env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("KVIB_") && !std::string_view(*e).starts_with("XDG_CACHE_HOME=") &&
        !std::string_view(*e).starts_with("CURL_CA_BUNDLE="))
      env.emplace_back(*e);

  std::vector<double> in_window, write_once, digest;
  for (int i = 0; i < runs; ++i) {
    in_window.push_back(write_in_window());
    auto start = std::chrono::steady_clock::now();
    const auto once = fixture::run_installed_app(
        {"--write-once", "--select-serial", stick_serial, "--image", cached.string()}, env);
    write_once.push_back(seconds_since(start));
    EXPECT_EQ(once.status, 0) << once.out << once.err;
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(fixture::run({"openssl", "dgst", "-sha256", cached.string()}).status, 0);
    digest.push_back(seconds_since(start));
  }
  const double base = median(write_once) + median(digest);
  std::printf("page_road: image %llu MiB, %d runs, medians: window click to completion %.3f s; "
              "--write-once %.3f s + openssl dgst %.3f s = %.3f s; ratio %.3f\n",
              static_cast<unsigned long long>(image_size() >> 20), runs, median(in_window), median(write_once),
              median(digest), base, median(in_window) / base);
}

}  // namespace
}  // namespace kvib
