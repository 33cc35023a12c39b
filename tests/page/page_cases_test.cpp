// The page in the real window, driven through WebDriver, with the bridge replaced by one the test
// answers (tests/page/fake_bridge.js): the answers that the real backend cannot easily give.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "page_window.hpp"

namespace {

using nlohmann::json;
using kvib::page_test::PageWindow;

// The text the page shows when it has no bridge to call, in both the setup panel and the hint; the
// tests compare against it exactly, so it must match the page character for character.
const std::string kNoApp = "アプリの起動に失敗しました。アプリを開き直してください。";
// A passing environment check: ready true with an empty body and open_fda_settings false sends the
// page straight to the workflow with no settings hint, which show_rows relies on.
const json kReady = {{"ready", true}, {"body_ja", ""}, {"title_ja", ""}, {"restart_ja", nullptr},
                     {"open_fda_settings", false}};

// Builds one preview row shaped like the backend's: eligible is derived from reason, so passing a
// reason both marks the row ineligible and fills reason_ja. The defaults sdb and 11 are the disk
// name and diskseq that a start is expected to send back, as the write test checks.
json usb_row(std::string_view vendor, std::string_view product, std::string_view serial, std::uint64_t size,
             std::string_view label, const char* reason = nullptr, std::string_view disk_name = "sdb",
             std::uint64_t diskseq = 11) {
  return {{"vendor", vendor},         {"product", product},
          {"serial", serial},         {"size", size},
          {"size_label", label},      {"eligible", reason == nullptr},
          {"reason_ja", reason ? json(reason) : json(nullptr)}, {"is_designated", false},
          {"disk_name", disk_name},   {"diskseq", diskseq}};
}

// A text as a script literal.
std::string js_text(std::string_view text) { return json(text).dump(); }

// The eligible stick most tests pick; its serial 4C530001 is what the preview and write arguments
// are compared against.
const json kStick = usb_row("SanDisk", "Ultra", "4C530001", 16008609792, "14.9 GiB");

class PageCases : public ::testing::Test {
 protected:
  // One window serves the whole suite; when opening fails, why_ keeps the reason and SetUp fails
  // each test with it.
  static void SetUpTestSuite() { window_ = PageWindow::open(why_); }
  static void TearDownTestSuite() { window_.reset(); }

  // A fresh page whose own check has answered (no helper service here: the setup panel), then
  // the stand-in bridge in place of the window's.
  void SetUp() override {
    ASSERT_TRUE(window_) << why_;
    // Each test starts from a reloaded page; tests that loop over cases reload again inside the
    // loop when a case needs a fresh start.
    window_->reload_with_fake_bridge();
  }

  json screen() { return window_->screen(); }
  json script(std::string_view js, const json& args = json::array()) { return window_->script(js, args); }
  // An ASSERT inside a helper returns only from the helper, so a timed-out wait records the
  // failure with the condition, but the calling test goes on.
  void wait_for(std::string_view condition) { ASSERT_TRUE(window_->wait_for(condition)) << condition; }
  void click(std::string_view css) { window_->click(css); }
  // Takes the bridge away, as if the window had not given the page one; false when the window
  // does not let it go.
  bool remove_bridge() { return script("delete window.__KVIB__; return window.__KVIB__ === undefined;") == true; }

  // A ready check and a preview that answers with `rows`; waits until they are drawn.
  void show_rows(const json& rows) {
    // envCheck is called directly instead of clicking recheck; arguments[0] and arguments[1] are
    // the check answer and the rows.
    script("const f = window.kvibFake; f.answers.gui_env_check = arguments[0]; f.previewRows(arguments[1]); envCheck();",
           json::array({kReady, rows}));
    // Exactly one preview call plus a visible workflow means the check answered ready and the
    // first preview, sent with no selection, has been drawn.
    wait_for("window.kvibFake.count('gui_confirm_preview') === 1 && !document.getElementById('workflow').hidden");
  }

  // Picks the `n`-th row (from 1) and waits until step 03 shows.
  void pick(int n) {
    // nth-child counts from 1, as n does.
    click("#list .usb:nth-child(" + std::to_string(n) + ")");
    // Step 03 is the confirm panel, which opens only after the preview for the clicked row has
    // answered.
    wait_for("!document.getElementById('confirmPanel').hidden");
  }

  // Static so the window is opened once per suite; StickChoice inherits SetUpTestSuite and so
  // opens its own window into the same members when its suite starts.
  static inline std::unique_ptr<PageWindow> window_;
  static inline std::string why_;
};

// --- setup ---------------------------------------------------------------------------------------

TEST_F(PageCases, WithoutTheBridgeTheSetupPanelAsksToReopenAndTheWorkflowNeverShows) {
  // If the window keeps the bridge, the rest of the test has no meaning, so it stops here.
  ASSERT_TRUE(remove_bridge());
  click("#recheck");
  // js_text quotes kNoApp as a script string literal, so every character of it is compared.
  wait_for("document.getElementById('setupBody').textContent === " + js_text(kNoApp));
  const json s = screen();
  EXPECT_TRUE(s["setup"]);
  EXPECT_FALSE(s["workflow"]);
}

// The record is taken by value, so base stays unchanged for the other cases.
json with(json record, const std::string& key, json value) {
  record[key] = std::move(value);
  return record;
}

struct SetupCase {
  const char* name;
  json check;
  std::string body;
  std::string restart;
  bool open_fda;
};

TEST_F(PageCases, ANotReadyCheckFillsTheSetupPanel) {
  const json base = {{"ready", false}, {"title_ja", "USB作成を開始する前に、Linuxの設定が必要です。"},
                     {"body_ja", "管理者の許可が必要です。"}, {"restart_ja", "再起動してください。"},
                     {"open_fda_settings", true}};
  // Each case changes one field of base: an empty body falls back to the title, a false
  // open_fda_settings hides the settings button, a null restart_ja leaves the restart note empty,
  // and a blank line inside the body is kept.
  const SetupCase cases[] = {
      {"as sent", base, "管理者の許可が必要です。", "再起動してください。", true},
      {"empty body shows the title", with(base, "body_ja", ""),
       "USB作成を開始する前に、Linuxの設定が必要です。", "再起動してください。", true},
      {"no settings button", with(base, "open_fda_settings", false), "管理者の許可が必要です。",
       "再起動してください。", false},
      {"no restart note", with(base, "restart_ja", nullptr), "管理者の許可が必要です。", "", true},
      {"two paragraphs", with(base, "body_ja", "一つ目。\n\n二つ目。"), "一つ目。\n\n二つ目。",
       "再起動してください。", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing setupBody first lets the wait below tell this case's answer from the previous
    // case's text, since every case fills it with something non-empty.
    script("window.kvibFake.answers.gui_env_check = arguments[0]; document.getElementById('setupBody').textContent = '';",
           json::array({c.check}));
    click("#recheck");
    wait_for("document.getElementById('setupBody').textContent !== ''");
    const json s = screen();
    EXPECT_TRUE(s["setup"]);
    EXPECT_FALSE(s["workflow"]);
    EXPECT_EQ(s["setupBody"], c.body);
    EXPECT_EQ(s["setupRestart"], c.restart);
    EXPECT_EQ(s["openFda"], c.open_fda);
  }
  // The second paragraph starts below the first.
  const json rects = script(R"(
    const text = document.getElementById('setupBody').firstChild;
    const rect = (from, to) => { const r = document.createRange(); r.setStart(text, from); r.setEnd(text, to);
                                 const b = r.getBoundingClientRect(); return [b.top, b.bottom]; };
    return [rect(0, 1), rect(6, 7)];)");
  // The ranges cover the first character and the character at index 6, the first after the blank
  // line (four characters of the first sentence plus two newlines), so a top at or below the first
  // bottom shows the newlines render as a break.
  EXPECT_GE(rects[1][0].get<double>(), rects[0][1].get<double>()) << rects;
}

TEST_F(PageCases, AFailedCheckShowsWhyInTheSetupPanel) {
  // The fake gets a throwing function, and the page shows the thrown text after its failure
  // prefix.
  script("window.kvibFake.answers.gui_env_check = () => { throw 'helper status unknown'; };");
  click("#recheck");
  wait_for("document.getElementById('setupBody').textContent === '初期確認に失敗しました: helper status unknown'");

  // An answer that is no record cannot be read: the same panel, with the reader's complaint.
  script("window.kvibFake.answers.gui_env_check = null;");
  click("#recheck");
  // Only the prefix and a non-empty reason are checked, and that the earlier text is gone, since
  // the reason now comes from the page's own reading of the null answer.
  wait_for("document.getElementById('setupBody').textContent.startsWith('初期確認に失敗しました: ') &&"
           "document.getElementById('setupBody').textContent.length > '初期確認に失敗しました: '.length &&"
           "!document.getElementById('setupBody').textContent.includes('helper status')");
  EXPECT_FALSE(screen()["workflow"]);
}

TEST_F(PageCases, AReadyCheckWithTheSettingsHintShowsItOnOneLineUntilThePreviewAnswers) {
  // Holding the preview keeps the page between the check's answer and the first preview's, the
  // only time the check's body shows as the hint.
  script(R"(const f = window.kvibFake;
            f.answers.gui_env_check = { ready: true, body_ja: "一行目\n\n二行目", title_ja: "", restart_ja: null,
                                        open_fda_settings: true };
            f.answers.gui_confirm_preview = "hold";
            envCheck();)");
  wait_for("window.kvibFake.held.length === 1");
  json s = screen();
  EXPECT_FALSE(s["setup"]);
  EXPECT_TRUE(s["workflow"]);
  // The blank line in body_ja is folded to one space, keeping the hint on one line.
  EXPECT_EQ(s["hint"], "一行目 二行目");
  // Settling the held preview with an empty usb list replaces the check's hint with the no-stick
  // text.
  script("window.kvibFake.settle('gui_confirm_preview', arguments[0]);",
         json::array({{{"iso", {{"filename", "zelkor.iso"}, {"sha256", "00"}}}, {"usb", json::array()},
                       {"selected", nullptr}, {"can_confirm", false}, {"write_allowed", false}}}));
  wait_for("document.getElementById('selectHint').textContent !== '一行目 二行目'");
  EXPECT_EQ(screen()["hint"], "USBメモリが見つかりません。接続して再読み込みしてください。");
}

// --- choosing ------------------------------------------------------------------------------------

TEST_F(PageCases, AnEmptyListAsksToConnectAStickAndShowsNoStep03) {
  show_rows(json::array());
  const json s = screen();
  EXPECT_EQ(s["rows"], json::array());
  EXPECT_EQ(s["hint"], "USBメモリが見つかりません。接続して再読み込みしてください。");
  EXPECT_FALSE(s["confirm"]);
  EXPECT_EQ(s["usbBadge"], "badge pending");
  EXPECT_FALSE(s["startEnabled"]);
  EXPECT_EQ(s["isoName"], "zelkor-37n.iso");
  std::string digest;
  // The expected digest is 'ab' repeated 32 times, 64 hex characters, shown in full on the detail
  // line.
  for (int i = 0; i < 32; ++i) digest += "ab";
  EXPECT_EQ(s["isoDetail"], "ファイル名: zelkor-37n.iso\nSHA256: " + digest);
}

struct RowCase {
  json row;
  std::string name;
  std::string sub;
};

TEST_F(PageCases, RowsShowNameCapacityAndReasonAsText) {
  // How the size label becomes the capacity text: GiB in any letter case becomes GB with the space
  // dropped, MiB becomes MB, a label in plain bytes is kept, and an empty label is computed from
  // size in decimal units (16000000000 gives 16GB, 31914983424 gives 31.9GB). An empty vendor
  // shows as USB, a reason follows a dash, and the last case puts markup in every field.
  const RowCase cases[] = {
      {usb_row("SanDisk", "Ultra", "A1", 16008609792, "14.9 GiB"), "SanDisk Ultra", "容量: 14.9GB"},
      {usb_row("SanDisk", "Ultra", "A2", 16008609792, "14.9 gib"), "SanDisk Ultra", "容量: 14.9GB"},
      {usb_row("Kioxia", "Mini", "A3", 536870912, "512.0 MiB", "容量が不足しています"), "Kioxia Mini",
       "容量: 512.0MB — 容量が不足しています"},
      {usb_row("Kioxia", "Tiny", "A4", 524288, "524288 B", "容量が不足しています"), "Kioxia Tiny",
       "容量: 524288 B — 容量が不足しています"},
      {usb_row("", "Flash Drive", "A5", 16000000000, ""), "USB Flash Drive", "容量: 16GB"},
      {usb_row("Buffalo", "", "A6", 31914983424, ""), "Buffalo ", "容量: 31.9GB"},
      {usb_row("<b>Evil</b> & \"Co\"", "<img src=x onerror=alert(1)>", "A7", 16008609792, "14.9 GiB",
               "<i>容量が上限を超えています</i>"),
       "<b>Evil</b> & \"Co\" <img src=x onerror=alert(1)>", "容量: 14.9GB — <i>容量が上限を超えています</i>"},
  };
  json rows = json::array();
  for (const auto& c : cases) rows.push_back(c.row);
  show_rows(rows);

  const json s = screen();
  // Asserted so the indexing below stays in range.
  ASSERT_EQ(s["rows"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const json& shown = s["rows"][i];
    EXPECT_EQ(shown["name"], cases[i].name);
    EXPECT_EQ(shown["sub"], cases[i].sub);
    // Zero elements inside the row shows that the tags in the last case stayed text.
    EXPECT_EQ(shown["elements"], 0) << "text was read as markup";
    EXPECT_EQ(shown["classes"], cases[i].row["eligible"].get<bool>() ? "usb" : "usb ineligible");
  }
  EXPECT_EQ(s["hint"], "書き込むUSBを選んでください。");
  // Ineligible rows are dimmed by style alone; the page's stylesheet must keep this exact opacity.
  EXPECT_EQ(script("return getComputedStyle(document.querySelector('#list .usb.ineligible')).opacity"), "0.42");
}

TEST_F(PageCases, AClickOnAnIneligibleRowDoesNothing) {
  show_rows(json::array({usb_row("Kioxia", "Tiny", "A4", 524288, "524288 B", "容量が不足しています"), kStick}));
  // This click must send no preview, so the call log holds only the initial null preview and the
  // one for the second row.
  click("#list .usb:nth-child(1)");
  // A click on the eligible row afterwards is the one preview that follows.
  pick(2);
  EXPECT_EQ(script("return window.kvibFake.calls.filter(c => c.command === 'gui_confirm_preview').map(c => c.args)"),
            json::parse(R"([{"serial":null},{"serial":"4C530001"}])"));
}

TEST_F(PageCases, APickedStickShowsStep03WithItsNameAndCapacity) {
  show_rows(json::array({kStick}));
  pick(1);
  const json s = screen();
  EXPECT_EQ(s["rows"][0]["classes"], "usb selected");
  EXPECT_EQ(s["usbBadge"], "badge");
  EXPECT_EQ(s["pickedName"], "SanDisk Ultra");
  EXPECT_EQ(s["pickedSize"], "容量: 14.9GB");
  // Step 03 shows both warning lines, in this order.
  EXPECT_EQ(s["warning"], json::array({"このUSBの内容はすべて消去されます。",
                                       "開始すると、公式イメージの取得（必要な場合）とUSBへの書き込みを行います。"}));
  EXPECT_TRUE(s["startEnabled"]);
  EXPECT_EQ(s["hint"], "");
}

TEST_F(PageCases, ARejectedPreviewLeavesTheListAndStep03AsTheyWere) {
  show_rows(json::array({kStick}));
  pick(1);
  const json before = screen();
  script("window.kvibFake.answers.gui_confirm_preview = () => { throw 'disk list failed'; };");
  click("#refresh");
  wait_for("document.getElementById('selectHint').textContent === 'USBの確認に失敗しました: disk list failed'");
  json after = screen();
  // Only the hint is expected to change, so copying the old hint into the new screen makes the
  // whole-screen comparison check that everything else stayed.
  after["hint"] = before["hint"];
  EXPECT_EQ(after, before);
}

TEST_F(PageCases, ChoosingAgainClearsTheSelectionAndPreviewsWithNull) {
  show_rows(json::array({kStick}));
  pick(1);
  click("#cancelSelect");
  wait_for("document.getElementById('confirmPanel').hidden");
  const json s = screen();
  EXPECT_EQ(s["hint"], "書き込むUSBを選んでください。");
  EXPECT_EQ(s["rows"][0]["classes"], "usb");
  // The page's selected variable is null again and the last bridge call is a preview with a null
  // serial.
  EXPECT_EQ(script("return [selected, window.kvibFake.calls.at(-1)]"),
            json::parse(R"([null, {"command":"gui_confirm_preview","args":{"serial":null}}])"));
}

TEST_F(PageCases, WithoutTheBridgeLaterThePreviewAndTheStartSaySo) {
  show_rows(json::array({kStick}));
  pick(1);
  // The bridge is taken only after a stick is picked, so both the refresh and the start meet the
  // missing bridge from the workflow rather than from setup.
  ASSERT_TRUE(remove_bridge());
  click("#refresh");
  wait_for("document.getElementById('selectHint').textContent === " + js_text(kNoApp));
  // No wait follows the click, so the status must already be set when the click returns.
  click("#start");
  const json s = screen();
  EXPECT_EQ(s["hint"], kNoApp);
  EXPECT_EQ(s["status"], "アプリとの接続がありません。");
  EXPECT_EQ(s["statusClass"], "status fail");
}

// --- the stick a start writes --------------------------------------------------------------------

const json kStickA = usb_row("Kvibtest", "Stick A", "SERIAL-A", 16008609792, "14.9 GiB");
// A second eligible stick with its own disk name and diskseq, so a write's arguments show which
// row they came from.
const json kStickB = usb_row("Kvibtest", "Stick B", "SERIAL-B", 31914983424, "29.7 GiB", nullptr, "sdc", 12);

class StickChoice : public PageCases {
 protected:
  // Both sticks listed, previews held from now on, the helper set up and the write held.
  void hold_previews() {
    // From here each preview and each write is held until the test answers it, while the helper
    // setup succeeds at once, so a start that goes ahead reaches a write call.
    script(R"(const f = window.kvibFake; f.answers.gui_confirm_preview = 'hold';
              f.answers.gui_elevate = { ok: true }; f.answers.gui_purchaser_write = 'hold';)");
  }
  void click_row(int n) { click("#list .usb:nth-child(" + std::to_string(n) + ")"); }
  void wait_held_previews(int n) {
    wait_for("window.kvibFake.held.filter(h => h.command === 'gui_confirm_preview').length === " + std::to_string(n));
  }
  // Answers one held preview and waits until its answer has settled on the page.
  void answer_preview(bool newest) {
    // The flag chooses the newest or the oldest held preview; the 50 ms timer gives the page time
    // to handle the answer before the test reads the screen.
    script("window.kvibFake.answerPreview(arguments[0]); window.kvibSettled = false;"
           "setTimeout(() => { window.kvibSettled = true; }, 50);",
           json::array({newest}));
    wait_for("window.kvibSettled === true");
  }
  // Clicks start and answers which serial the write was asked for (null: no write asked). With
  // `force` the button is enabled first, as a page script could, so only the start action decides.
  json start_and_written_serial(bool force = false) {
    if (force) script("document.getElementById('start').disabled = false;");
    click("#start");
    // A start that does nothing changes no element to wait for, so a 50 ms timer is the settle
    // point.
    script("window.kvibSettled = false; setTimeout(() => { window.kvibSettled = true; }, 50);");
    wait_for("window.kvibSettled === true");
    // Only the last write call counts, so an earlier attempt in the same page does not decide the
    // result.
    return script("const w = window.kvibFake.calls.filter(c => c.command === 'gui_purchaser_write');"
                  "return w.length ? w.at(-1).args.serial : null;");
  }
  std::string selected_row() {
    return script("const r = document.querySelector('#list .usb.selected'); return r ? r.querySelector('.name').textContent : '';");
  }
};

TEST_F(StickChoice, WhileTheNextPreviewIsOutStartIsOffAndDoesNothing) {
  show_rows(json::array({kStickA, kStickB}));
  pick(1);
  ASSERT_EQ(screen()["pickedName"], "Kvibtest Stick A");
  hold_previews();
  // B's preview stays held, so A is still on screen while the start is off.
  click_row(2);
  wait_held_previews(1);
  json s = screen();
  EXPECT_EQ(s["pickedName"], "Kvibtest Stick A") << "nothing is drawn before the answer";
  EXPECT_FALSE(s["startEnabled"]);
  // Even a start that reaches the action asks for nothing and says nothing.
  EXPECT_EQ(start_and_written_serial(true), nullptr);
  EXPECT_EQ(script("return [window.kvibFake.count('gui_elevate'), document.getElementById('writeStatus').textContent]"),
            json::array({0, ""}));

  // Only one preview is held, so answering the oldest answers B's.
  answer_preview(false);
  s = screen();
  EXPECT_EQ(s["pickedName"], "Kvibtest Stick B");
  EXPECT_TRUE(s["startEnabled"]);
  EXPECT_EQ(start_and_written_serial(), "SERIAL-B");
}

TEST_F(StickChoice, OnlyTheNewestPreviewIsDrawnWhicheverAnswersFirst) {
  struct Case {
    const char* name;
    bool newest_first;
  } cases[] = {{"the older answers last", true}, {"the older answers first", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh page so held previews from the previous case cannot answer
    // here.
    window_->reload_with_fake_bridge();
    show_rows(json::array({kStickA, kStickB}));
    hold_previews();
    click_row(1);
    // Two previews are now held, A's first and B's newest.
    click_row(2);
    wait_held_previews(2);
    // With true, B's answer comes first and A's later answer must be ignored; with false, A's
    // answer comes first and must be dropped as out of date while B's is still held.
    answer_preview(c.newest_first);
    json s = screen();
    if (c.newest_first) {
      EXPECT_EQ(s["pickedName"], "Kvibtest Stick B");
      EXPECT_TRUE(s["startEnabled"]);
    } else {
      EXPECT_FALSE(s["confirm"]) << "the answer for A is out of date";
      EXPECT_FALSE(s["startEnabled"]) << "B's preview is still out";
      EXPECT_EQ(selected_row(), "");
    }
    // In the first case this answers A's stale preview, which must leave B on screen; in the
    // second it answers B's own.
    answer_preview(false);
    s = screen();
    EXPECT_TRUE(s["confirm"]);
    EXPECT_EQ(s["pickedName"], "Kvibtest Stick B");
    EXPECT_EQ(selected_row(), "Kvibtest Stick B");
    EXPECT_EQ(start_and_written_serial(), "SERIAL-B");
  }
}

TEST_F(StickChoice, AStep03ForAnotherStickThanTheSelectionIsNeverShown) {
  show_rows(json::array({kStickA, kStickB}));
  pick(1);
  // A backend answer that confirms another stick than the one asked for.
  script("const f = window.kvibFake; f.answers.gui_confirm_preview = () => f.gate('SERIAL-A');");
  click_row(2);
  wait_for("document.getElementById('confirmPanel').hidden");
  EXPECT_FALSE(screen()["startEnabled"]);
  // The hidden button cannot be clicked; the start action itself refuses as well.
  script("startWrite();");
  wait_for("document.getElementById('writeStatus').textContent !== ''");
  EXPECT_EQ(script("return window.kvibFake.count('gui_elevate')"), 0);
  EXPECT_EQ(screen()["status"], "まだ書き込みできません。USBを選び直してください。");
}

TEST_F(StickChoice, APreviewThatFailsGivesTheStartBackForTheStickStep03Shows) {
  struct Case {
    const char* name;
    std::string settle;
    std::string hint;
  } cases[] = {
      {"rejected", "window.kvibFake.settle('gui_confirm_preview', undefined, 'disk list failed');",
       "USBの確認に失敗しました: disk list failed"},
      {"an answer that cannot be drawn", "window.kvibFake.settle('gui_confirm_preview', { usb: [] });",
       "USBの確認に失敗しました: "},
  };
  // A rejected call and an answer with no fields the page can draw must both restore A as the
  // stick step 03 shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window_->reload_with_fake_bridge();
    show_rows(json::array({kStickA, kStickB}));
    pick(1);
    hold_previews();
    click_row(2);
    wait_held_previews(1);
    EXPECT_FALSE(screen()["startEnabled"]);
    script(c.settle);
    // startsWith because in the second case the reason comes from the page's own reader.
    wait_for("document.getElementById('selectHint').textContent.startsWith(" + js_text(c.hint) + ")");
    const json s = screen();
    EXPECT_TRUE(s["startEnabled"]);
    EXPECT_EQ(s["pickedName"], "Kvibtest Stick A");
    EXPECT_EQ(selected_row(), "Kvibtest Stick A");
    EXPECT_EQ(start_and_written_serial(), "SERIAL-A") << "the write goes to the stick on the screen";
  }
}

TEST_F(PageCases, Step03ComesIntoViewWhenItOpensAndStaysPutOnLaterPreviews) {
  // Once with a single stick and once with two; in both the refresh previews the same picked
  // stick.
  for (const json& rows : {json::array({kStick}), json::array({kStickA, kStickB})}) {
    SCOPED_TRACE(rows.size());
    window_->reload_with_fake_bridge();
    show_rows(rows);
    pick(1);
    // The start button must lie wholly inside the viewport right after step 03 opens.
    const json box = script(R"(const r = document.getElementById('start').getBoundingClientRect();
                               return [r.top >= 0, r.bottom <= innerHeight, r.left >= 0, r.right <= innerWidth];)");
    EXPECT_EQ(box, json::array({true, true, true, true}));
    // Scrolling to the top first makes any scroll by the later preview show as a nonzero scrollY.
    script("scrollTo(0, 0);");
    const json previews = script("return window.kvibFake.count('gui_confirm_preview')");
    click("#refresh");
    // Waiting for the count to grow confirms the refresh's preview was sent before the settle
    // timer starts.
    wait_for("window.kvibFake.count('gui_confirm_preview') > " + previews.dump());
    script("window.kvibSettled = false; setTimeout(() => { window.kvibSettled = true; }, 50);");
    wait_for("window.kvibSettled === true");
    EXPECT_EQ(script("return scrollY"), 0) << "a preview of the same stick does not scroll";
  }
}

// --- writing -------------------------------------------------------------------------------------

TEST_F(PageCases, AWriteShowsProgressLocksTheChoiceAndEndsInTheCompletionPanel) {
  // A second row lets the test click another stick while the write runs.
  show_rows(json::array({kStick, usb_row("Buffalo", "Stick", "B2", 31914983424, "29.7 GiB")}));
  pick(1);
  // Elevation answers at once and the write is held, so progress can be emitted while it runs.
  script("const f = window.kvibFake; f.answers.gui_elevate = { ok: true }; f.answers.gui_purchaser_write = 'hold';");
  click("#start");
  wait_for("window.kvibFake.held.length === 1");

  json s = screen();
  EXPECT_EQ(s["status"], "イメージを確認しています…");
  EXPECT_EQ(s["statusClass"], "status busy");
  EXPECT_FALSE(s["startEnabled"]);
  EXPECT_FALSE(s["refreshEnabled"]);
  EXPECT_FALSE(s["cancelEnabled"]);
  EXPECT_TRUE(s["locked"]);
  // The last two bridge calls must be the elevation and then the write, in that order.
  EXPECT_EQ(script("return window.kvibFake.calls.filter(c => c.command.startsWith('gui_')).map(c => c.command).slice(-2)"),
            json::array({"gui_elevate", "gui_purchaser_write"}));
  // The write carries disk_name and diskseq from the picked row, not only its serial.
  EXPECT_EQ(script("return window.kvibFake.calls.at(-1).args"),
            json::parse(R"({"serial":"4C530001","vendor":"SanDisk","product":"Ultra","size":16008609792,)"
                        R"("disk_name":"sdb","diskseq":11})"))
      << "the start names the stick step 03 shows";

  // Each progress payload with the status it yields: a percent, 0 and 100 included, is appended in
  // parentheses, a null or missing percent adds nothing, and an empty or missing message becomes
  // the generic busy text.
  const std::pair<json, std::string> progress[] = {
      {{{"message", "イメージを取得しています…"}, {"percent", 42}}, "イメージを取得しています… (42%)"},
      {{{"message", "イメージを確認しています…"}, {"percent", 0}}, "イメージを確認しています… (0%)"},
      {{{"message", "USBへ書き込んでいます…完了まで抜かないでください。"}, {"percent", nullptr}},
       "USBへ書き込んでいます…完了まで抜かないでください。"},
      {{{"message", ""}, {"percent", nullptr}}, "処理中…"},
      {json::object(), "処理中…"},
      {{{"message", ""}, {"percent", 100}}, "処理中… (100%)"},
  };
  for (const auto& [payload, shown] : progress) {
    script("window.kvibFake.emit(arguments[0]);", json::array({payload}));
    s = screen();
    EXPECT_EQ(s["status"], shown) << payload;
    EXPECT_EQ(s["statusClass"], "status busy");
  }

  // The list takes no clicks while the write runs.
  const json previews = script("return window.kvibFake.count('gui_confirm_preview')");
  // A script click reaches the row's handler whatever the pointer styling, so this checks that the
  // handler itself ignores clicks while locked.
  script("document.querySelector('#list .usb:nth-child(2)').click();");
  EXPECT_EQ(script("return [window.kvibFake.count('gui_confirm_preview'), selected]"),
            json::array({previews, "4C530001"}));

  // The write settles with a digest, which the completion panel shows.
  script("window.kvibFake.settle('gui_purchaser_write', { ok: true, usb_sha256: 'c0ffee' });");
  wait_for("!document.getElementById('donePanel').hidden");
  s = screen();
  EXPECT_EQ(s["status"], "完了しました");
  EXPECT_EQ(s["statusClass"], "status done");
  EXPECT_EQ(s["doneSha"], "c0ffee");
  EXPECT_FALSE(s["confirm"]);
  EXPECT_FALSE(s["startEnabled"]);
  EXPECT_TRUE(s["refreshEnabled"]);
  EXPECT_TRUE(s["locked"]) << "the list stays locked until the next preview";
  // emit returns how many subscriptions acted on the event; zero shows the finished write no
  // longer listens.
  EXPECT_EQ(script("return window.kvibFake.emit({ message: '後から', percent: 1 })"), 0);
  EXPECT_EQ(screen()["status"], "完了しました");

  // Only the next preview unlocks the list and brings step 03 back.
  click("#refresh");
  wait_for("document.getElementById('donePanel').hidden");
  s = screen();
  EXPECT_FALSE(s["locked"]);
  EXPECT_TRUE(s["confirm"]);
  EXPECT_TRUE(s["startEnabled"]);
}

TEST_F(PageCases, ACompletionWithoutADigestShowsAnEmptyOne) {
  show_rows(json::array({kStick}));
  pick(1);
  // The write answers ok at once with no usb_sha256 field.
  script("const f = window.kvibFake; f.answers.gui_elevate = { ok: true }; f.answers.gui_purchaser_write = { ok: true };");
  click("#start");
  wait_for("!document.getElementById('donePanel').hidden");
  EXPECT_EQ(screen()["doneSha"], "");
}

struct ElevateCase {
  const char* name;
  json answer;
  std::string status;
};

TEST_F(PageCases, ARefusedHelperSetupShowsWhyAndWritesNothing) {
  // The status is message when non-empty, else error, else the generic failure text; a null answer
  // or one whose ok is anything but true counts as refused.
  const ElevateCase cases[] = {
      {"neither message nor error", {{"ok", false}, {"message", nullptr}, {"error", nullptr}}, "権限の準備に失敗しました"},
      {"message", {{"ok", false}, {"message", "管理者の許可が必要です。"}, {"error", "ElevationDenied"}},
       "管理者の許可が必要です。"},
      {"error only", {{"ok", false}, {"message", ""}, {"error", "Protocol"}}, "Protocol"},
      {"no answer", nullptr, "権限の準備に失敗しました"},
      {"ok not true", {{"ok", "yes"}}, "権限の準備に失敗しました"},
  };
  show_rows(json::array({kStick}));
  pick(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script("window.kvibFake.answers.gui_elevate = arguments[0];", json::array({c.answer}));
    click("#start");
    wait_for("document.getElementById('writeStatus').className === 'status fail'");
    wait_for("!previewPending");  // the list read again after the failure
    const json s = screen();
    EXPECT_EQ(s["status"], c.status);
    EXPECT_TRUE(s["startEnabled"]);
    EXPECT_TRUE(s["refreshEnabled"]);
    EXPECT_TRUE(s["cancelEnabled"]);
    EXPECT_FALSE(s["locked"]);
    EXPECT_TRUE(s["confirm"]);
    EXPECT_EQ(script("return window.kvibFake.emit({ message: '後から', percent: 1 })"), 0);
    EXPECT_EQ(screen()["status"], c.status);
    // Resetting the class lets the next case's wait see its own failure rather than this one's.
    script("document.getElementById('writeStatus').className = 'status';");
  }
  // No case may reach the write, whatever the refusal looked like.
  EXPECT_EQ(script("return window.kvibFake.count('gui_purchaser_write')"), 0);
}

TEST_F(PageCases, ARejectedWriteCanBeStartedAgainWithAFreshSubscription) {
  show_rows(json::array({kStick}));
  pick(1);
  script(R"(const f = window.kvibFake; f.answers.gui_elevate = { ok: true };
            f.answers.gui_purchaser_write = () => { throw 'DeviceIdentityMismatch: USB disappeared before write'; };)");
  click("#start");
  wait_for("document.getElementById('writeStatus').className === 'status fail'");
  wait_for("!previewPending");
  json s = screen();
  // A rejected write shows its text after the failure prefix.
  EXPECT_EQ(s["status"], "失敗: DeviceIdentityMismatch: USB disappeared before write");
  EXPECT_TRUE(s["startEnabled"]);
  EXPECT_TRUE(s["confirm"]);
  EXPECT_FALSE(s["locked"]);
  EXPECT_EQ(script("return window.kvibFake.emit({ message: '後から', percent: 1 })"), 0);

  script("window.kvibFake.answers.gui_purchaser_write = 'hold';");
  click("#start");
  wait_for("window.kvibFake.held.length === 1");
  // Exactly one subscription acts on an event: the second attempt's.
  EXPECT_EQ(script("return window.kvibFake.emit({ message: '新しい試行', percent: 20 })"), 1);
  EXPECT_EQ(screen()["status"], "新しい試行 (20%)");

  // The third argument makes the held write reject with this text.
  script("window.kvibFake.settle('gui_purchaser_write', undefined, 'write failed: Some(Io) None');");
  wait_for("document.getElementById('writeStatus').className === 'status fail'");
  wait_for("!previewPending");
  s = screen();
  EXPECT_EQ(s["status"], "失敗: write failed: Some(Io) None");
  EXPECT_TRUE(s["startEnabled"]);
  EXPECT_EQ(script("return window.kvibFake.emit({ message: '後から', percent: 1 })"), 0);
}

// A refused start reads the list again: when the disk behind the serial changed, the page shows
// the one attached now, and a start from there names that one.
TEST_F(PageCases, AFailedStartDrawsTheFreshList) {
  // Same serial as kStick but a different disk name, diskseq and size, so only a fresh preview can
  // show it.
  const json replacement = usb_row("Kvibtest", "Replacement", "4C530001", 64000000000, "59.6 GiB", nullptr, "sdc", 14);
  struct Case {
    const char* name;
    std::string fail;  // makes the start fail
    std::string status;
  } cases[] = {
      {"the write refused", "f.answers.gui_elevate = { ok: true }; "
                            "f.answers.gui_purchaser_write = () => { throw 'confirm gate not satisfied'; };",
       "失敗: confirm gate not satisfied"},
      {"the helper setup refused", "f.answers.gui_elevate = { ok: false, message: '管理者の許可が必要です。' };",
       "管理者の許可が必要です。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window_->reload_with_fake_bridge();
    show_rows(json::array({kStick}));
    pick(1);
    // The stick is replaced by another with the same serial after step 03 showed it.
    script("const f = window.kvibFake; f.rows = [arguments[0]]; " + c.fail, json::array({replacement}));
    const json previews = script("return window.kvibFake.count('gui_confirm_preview')");
    click("#start");
    wait_for("document.getElementById('pickedName').textContent === 'Kvibtest Replacement'");
    const json s = screen();
    EXPECT_EQ(s["status"], c.status);
    EXPECT_EQ(s["statusClass"], "status fail");
    EXPECT_EQ(s["pickedSize"], "容量: 59.6GB");
    EXPECT_EQ(s["rows"][0]["name"], "Kvibtest Replacement");
    EXPECT_FALSE(s["locked"]);
    EXPECT_TRUE(s["startEnabled"]);
    // A failed start sends exactly one extra preview.
    EXPECT_EQ(script("return window.kvibFake.count('gui_confirm_preview')"), previews.get<int>() + 1);
  }
  // The last case refused elevation, so both are set to go through for the final start.
  script("window.kvibFake.answers.gui_purchaser_write = 'hold'; window.kvibFake.answers.gui_elevate = { ok: true };");
  click("#start");
  wait_for("window.kvibFake.held.length === 1");
  // The start names the replacement's disk, the one now on screen, not the one step 03 first
  // showed.
  EXPECT_EQ(script("return window.kvibFake.calls.at(-1).args"),
            json::parse(R"({"serial":"4C530001","vendor":"Kvibtest","product":"Replacement","size":64000000000,)"
                        R"("disk_name":"sdc","diskseq":14})"));
}

}  // namespace
