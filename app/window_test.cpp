// The real window under a virtual display, driven through WebKitWebDriver; every check runs in
// the page's own context. The process runs in namespaces of its own (tests/support/window_main.cpp),
// so the page can only come from the program itself and the helper's units are a fresh install's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/test_disk_json.hpp"
#include "core/catalog/builtin_images.hpp"
#include "core/device.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kvib {
namespace {

using webdriver::Json;

// Invokes a command from the page and answers {"ok": value} or {"error": text}.
constexpr const char* invoke_script = R"js(
  const [command, args, done] = arguments;
  window.__KVIB__.invoke(command, args).then((value) => done({ ok: value }), (error) => done({ error: String(error) }));
)js";

Json invoke(webdriver::Session& s, std::string_view command, const Json& args = Json::object()) {
  auto v = s.execute_async_script(invoke_script, Json::array({command, args}));
  EXPECT_TRUE(v) << command << ": " << v.error();
  return v ? *v : Json();
}

using test::usb_disk_json;

// One window for all tests of a suite: starting WebKit takes a while.
template <const char* Program, const char* Env>
class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto h = webdriver::Harness::start(Program, {.args = {}, .extra_env = {Env}});
    if (!h) {
      start_error() = h.error();
      return;
    }
    harness() = std::move(*h);
  }
  static void TearDownTestSuite() { harness().reset(); }
  void SetUp() override {
    ASSERT_TRUE(harness()) << start_error();
    // The suite's first test waits for the window's start.
    ASSERT_TRUE(session().wait_for("document.readyState === 'complete'", webdriver::start_timeout));
  }
  static webdriver::Session& session() { return harness()->session(); }
  static std::unique_ptr<webdriver::Harness>& harness() {
    static std::unique_ptr<webdriver::Harness> h;
    return h;
  }
  static std::string& start_error() {
    static std::string e;
    return e;
  }
};

constexpr char product[] = KVIB_APP_BINARY;
constexpr char test_app[] = KVIB_WINDOW_TEST_APP;
// The lab profile: the gate shows the built-in image and asks no server for the shipping one.
constexpr char lab[] = "KVIB_PROFILE=lab";
using ProductWindow = WindowTest<product, lab>;
using TestWorkWindow = WindowTest<test_app, lab>;

TEST_F(ProductWindow, OneWindowWithTitleSizeBridgeAndTheEmbeddedPage) {
  auto& s = session();
  EXPECT_EQ(s.title(), "Zelkor 起動USB作成ツール");
  auto facts = s.execute_script(R"js(
    const b = window.__KVIB__;
    return { width: innerWidth, height: innerHeight, protocol: location.protocol,
             invoke: typeof (b && b.invoke), listen: typeof (b && b.listen) };)js");
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ(*facts, Json({{"width", 860}, {"height", 720}, {"protocol", "kvib:"}, {"invoke", "function"},
                          {"listen", "function"}}));
  // The page is answered without a Content-Security-Policy header.
  auto headers = s.execute_async_script(R"js(
    const done = arguments[0];
    fetch(location.href).then((r) => done({ status: r.status, csp: r.headers.get("content-security-policy"),
                                            type: r.headers.get("content-type") }),
                              (e) => done({ error: String(e) }));)js");
  ASSERT_TRUE(headers) << headers.error();
  EXPECT_EQ(*headers, Json({{"status", 200}, {"csp", nullptr}, {"type", "text/html; charset=utf-8"}}));
  // Elements by selector, clicked and read, whatever the page holds.
  auto body = s.find_element("body");
  ASSERT_TRUE(body) << body.error();
  EXPECT_TRUE(s.click(*body));
  EXPECT_TRUE(s.text(*body));
  auto shot = harness()->folder() / "start.png";
  ASSERT_TRUE(s.screenshot(shot));
  EXPECT_EQ(fixture::read_file(shot, 1, 3), "PNG");
}

TEST_F(ProductWindow, SynchronousCommandsFromThePage) {
  auto& s = session();
  const std::string catalog(catalog::kvib02_37n_catalog_json());
  const std::string disk = usb_disk_json(15728640000);
  struct Case {
    std::string command;
    Json args;
    Json expected;
  } cases[] = {
      {"write_usb", Json::object(), {{"error", "raw USB write is forbidden in P1"}}},
      {"gui_open_fda_settings", Json::object(), {{"ok", nullptr}}},
      {"dry_run_eligible", {{"catalogJson", catalog}, {"devicesJson", "[]"}}, {{"ok", Json::array()}}},
      {"dry_run_plan", {{"catalogJson", "{\"schema\":1}"}, {"deviceJson", "{"}},
       {{"error", "catalog parse error: invalid type: integer `1`, expected a string at `schema`, line 1, column 11"}}},
      {"dry_run_plan", {{"catalogJson", catalog}}, {{"error", "command dry_run_plan: argument `deviceJson` is missing"}}},
      {"parse_catalog", {{"json", true}}, {{"error", "command parse_catalog: argument `json` must be a text, got boolean `true`"}}},
      {"no_such_command", Json::object(), {{"error", "command no_such_command not found"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(s, c.command, c.args), c.expected) << c.command;

  // A plan comes with its keys in ascending order.
  auto keys = s.execute_async_script(R"js(
    const [catalog, disk, done] = arguments;
    window.__KVIB__.invoke("dry_run_plan", { catalogJson: catalog, deviceJson: disk })
      .then((plan) => done(Object.keys(plan)), (error) => done(String(error)));)js",
                                     Json::array({catalog, disk}));
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(*keys, Json({"dry_run", "iso_filename", "iso_sha256", "iso_size", "target_id", "target_label",
                         "target_serial", "target_size", "write_mode"}));
}

TEST_F(ProductWindow, ThePreviewWithoutASerialAnswersTheSameKindOfGateAsTheList) {
  auto v = session().execute_async_script(R"js(
    const done = arguments[0];
    const b = window.__KVIB__;
    Promise.all([b.invoke("gui_list_usb", {}), b.invoke("gui_confirm_preview", { serial: null })])
      .then(([list, preview]) => done({ list: Object.keys(list), preview: Object.keys(preview) }),
            (e) => done({ error: String(e) }));)js");
  ASSERT_TRUE(v) << v.error();
  ASSERT_TRUE(v->contains("list")) << *v;
  EXPECT_FALSE((*v)["list"].empty());
  EXPECT_EQ((*v)["list"], (*v)["preview"]);
}

TEST_F(ProductWindow, TheViewNeverLeavesTheEmbeddedPage) {
  // Whatever the page were made to open, the bridge stays with our own page.
  auto v = session().execute_async_script(R"js(
    const done = arguments[0];
    window.__kvibStayed = true;
    location.assign("about:blank");
    setTimeout(() => done({ protocol: location.protocol, stayed: window.__kvibStayed === true }), 500);)js");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, Json({{"protocol", "kvib:"}, {"stayed", true}}));
}

TEST_F(TestWorkWindow, FailedWorkGivesTheFallBackRecords) {
  auto& s = session();
  Json elevated = invoke(s, "gui_elevate");
  EXPECT_EQ(elevated["ok"]["ok"], false) << elevated;
  EXPECT_EQ(elevated["ok"]["error"], "Join");
  EXPECT_EQ(elevated["ok"]["message"], "権限確認タスクに失敗しました: injected elevate failure");
  Json checked = invoke(s, "gui_env_check");
  EXPECT_EQ(checked["ok"]["ready"], false) << checked;
  EXPECT_EQ(checked["ok"]["title_ja"], "初期確認に失敗しました。");
}

TEST_F(TestWorkWindow, FailedWorkGivesTheJoinTexts) {
  auto& s = session();
  EXPECT_EQ(invoke(s, "gui_confirm_preview", {{"serial", "throw"}}),
            Json({{"error", "preview task join: injected preview failure"}}));
  EXPECT_EQ(invoke(s, "gui_purchaser_write",
                   {{"serial", "throw"}, {"vendor", "V"}, {"product", "P"}, {"size", 1}, {"disk_name", nullptr},
                    {"diskseq", nullptr}}),
            Json({{"error", "write task join: injected write failure"}}));
}

TEST_F(TestWorkWindow, ASlowPreviewLeavesThePageAndTheOtherCommandsLive) {
  auto v = session().execute_async_script(R"js(
    const done = arguments[0];
    const b = window.__KVIB__;
    let held = "pending";
    const preview = b.invoke("gui_confirm_preview", { serial: "hold" }).catch((e) => { held = String(e); });
    b.invoke("write_usb", {}).catch((e) => {
      const whileHeld = { write_usb: String(e), preview: held };
      b.invoke("gui_confirm_preview", { serial: "release" }).catch(() => {});
      preview.then(() => done({ whileHeld, preview: held }));
    });)js");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, Json({{"whileHeld", {{"write_usb", "raw USB write is forbidden in P1"}, {"preview", "pending"}}},
                      {"preview", "held preview released"}}));
}

TEST_F(TestWorkWindow, ProgressEventsArriveInOrderUntilUnlisten) {
  auto v = session().execute_async_script(R"js(
    const done = arguments[0];
    const b = window.__KVIB__;
    const first = [], second = [];
    const show = (list) => (event) => list.push(event.payload.message + "/" + event.payload.percent);
    (async () => {
      const unlistenFirst = await b.listen("kvib-progress", show(first));
      await b.listen("kvib-progress", show(second));
      const stick = { vendor: "V", product: "P", size: 1, disk_name: "sdb", diskseq: 3 };
      const written = await b.invoke("gui_purchaser_write", { serial: "S1", ...stick });
      const seen = first.length;
      unlistenFirst();
      await b.invoke("gui_purchaser_write", { serial: "S2", ...stick });
      // The second listener hears the second write to its end; the first heard none of it.
      while (second.length < 10) await new Promise((r) => setTimeout(r, 10));
      done({ written, seen, first, second: second.length });
    })().catch((e) => done({ error: String(e) }));)js");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, Json({{"written", {{"written", "S1"}}},
                      {"seen", 5},
                      {"first", {"段階 1/0", "段階 2/25", "段階 3/null", "段階 4/75", "段階 5/100"}},
                      {"second", 10}}));
}

TEST(WindowStart, NoDisplayEndsWith101AndNamesTheDisplayThatWasTried) {
  const fixture::TempDir runtime("kvib-no-display");
  const std::string no_wayland = "WAYLAND_DISPLAY=kvib-no-such-wayland";
  // Display numbers are abstract sockets of this test's own network namespace (and a path no
  // X server here uses), so nothing answers on this one.
  const std::string no_x = "DISPLAY=:64999";
  const std::string prefix = "zelkor_kvib_app: the application cannot be run: ";
  struct Case {
    std::vector<std::string> env;
    std::string text;
  } cases[] = {
      {{}, "no display (neither WAYLAND_DISPLAY nor DISPLAY is set)"},
      {{no_wayland}, "cannot open the Wayland display kvib-no-such-wayland (WAYLAND_DISPLAY)"},
      {{no_x}, "cannot open the X display :64999 (DISPLAY)"},
      {{no_wayland, no_x},
       "cannot open the Wayland display kvib-no-such-wayland (WAYLAND_DISPLAY) nor the X display :64999 (DISPLAY)"},
      {{"GDK_BACKEND=x11", no_wayland, no_x}, "cannot open the X display :64999 (DISPLAY)"},
      {{"GDK_BACKEND=x11", no_wayland}, "no display (DISPLAY is not set)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime.path().string()};
    env.insert(env.end(), c.env.begin(), c.env.end());
    auto outcome = fixture::start_program(KVIB_APP_BINARY, {}, env).finish();
    EXPECT_EQ(outcome.status, 101) << c.text;
    EXPECT_NE(outcome.err.find(prefix + c.text + "\n"), std::string::npos) << c.text << "\n" << outcome.err;
  }
}

// The application's own window on a display of its own, started directly (no driver), with an
// empty home and runtime folder.
struct BareWindow {
  fixture::TempDir folder{"kvib-bare-window"};
  std::unique_ptr<webdriver::Xvfb> display;
  std::unique_ptr<webdriver::Process> app;
  std::string error;

  explicit BareWindow(std::vector<std::string> extra_env) {
    std::filesystem::create_directories(folder.path() / "home");
    std::filesystem::create_directories(folder.path() / "run");
    chmod((folder.path() / "run").c_str(), 0700);
    auto x = webdriver::Xvfb::start(folder.path() / "xvfb.log");
    if (!x) {
      error = x.error();
      return;
    }
    display = std::make_unique<webdriver::Xvfb>(std::move(*x));
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "HOME=" + (folder.path() / "home").string(),
                                    "XDG_RUNTIME_DIR=" + (folder.path() / "run").string(),
                                    "DISPLAY=" + display->display(),
                                    "GDK_BACKEND=x11",
                                    "NO_AT_BRIDGE=1",
                                    "LANG=C.UTF-8",
                                    lab};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto p = webdriver::Process::spawn({KVIB_APP_BINARY}, env, folder.path() / "app.log");
    if (!p) error = p.error();
    else app = std::make_unique<webdriver::Process>(std::move(*p));
  }
};

// Pixels of the one mapped toplevel window of an X display: a 3 by 3 grid over it, each as
// 0xRRGGBB; empty while there is no such window.
std::vector<unsigned long> toplevel_grid(Display* x) {
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  std::vector<unsigned long> grid;
  if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return grid;
  for (unsigned i = 0; i < count && grid.empty(); ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(x, children[i], &a) || a.map_state != IsViewable || a.width < 100) continue;
    XImage* image = XGetImage(x, children[i], 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                              AllPlanes, ZPixmap);
    if (!image) continue;
    for (int row = 1; row <= 3; ++row)
      for (int column = 1; column <= 3; ++column)
        grid.push_back(XGetPixel(image, a.width * column / 4, a.height * row / 4) & 0xFFFFFF);
    XDestroyImage(image);
  }
  if (children) XFree(children);
  return grid;
}

TEST(WindowStart, TheWindowIsThePagesDarkestColourBeforeThePageIsDrawn) {
  // The web process is held at its start, so whatever the window shows comes from GTK alone.
  BareWindow w({"LD_PRELOAD=" KVIB_HOLD_PAGE_LIBRARY});
  ASSERT_EQ(w.error, "");
  Display* x = XOpenDisplay(w.display->display().c_str());
  ASSERT_NE(x, nullptr);
  // GTK makes and drops short-lived windows at start: one gone between the listing and the
  // look at it is skipped, not an end of the test program (Xlib's default handler exits).
  const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const std::vector<unsigned long> unpainted(9, 0x000000), dark(9, 0x090c0e);
  // The window's start and its hundred samples, which a loaded machine took up to 59 s for.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::vector<unsigned long> grid;
  // From the first frame on, for a hundred samples (a second on a quiet machine): every sample
  // the page's darkest background.
  int frames = 0;
  while (std::chrono::steady_clock::now() < until && frames < 100) {
    grid = toplevel_grid(x);
    if (!grid.empty() && grid != unpainted) {
      ++frames;
      if (grid != dark) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XCloseDisplay(x);
  XSetErrorHandler(previous);
  EXPECT_EQ(grid, dark) << "after " << frames << " samples";
  EXPECT_EQ(frames, 100);
}

TEST(WindowStart, AWindowRunLeavesTheHomeFolderEmpty) {
  // The real page, its bridge and a preview, in a home of its own (the harness's), with a
  // runtime folder of its own so that nothing needs a fallback under the home.
  auto h = webdriver::Harness::start(KVIB_APP_BINARY, {.args = {}, .extra_env = {lab}});
  ASSERT_TRUE(h) << h.error();
  auto& s = (*h)->session();
  ASSERT_TRUE(s.wait_for("document.readyState === 'complete' && document.getElementById('workflow') !== null",
                         webdriver::start_timeout));
  EXPECT_TRUE(invoke(s, "gui_confirm_preview", {{"serial", nullptr}}).contains("ok"));
  auto stored = s.execute_script("localStorage.setItem('k', 'v'); sessionStorage.setItem('k', 'v'); return true;");
  EXPECT_TRUE(stored) << stored.error();
  // Ends the window; the driver may answer this with 404, which changes nothing here.
  (void)s.close();
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator((*h)->folder() / "home"))
    left.push_back(entry.path().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
}  // namespace kvib
