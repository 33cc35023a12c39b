#include "app/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/test_disk_json.hpp"
#include "core/catalog.hpp"
#include "core/catalog/builtin_images.hpp"

namespace kvib::commands {
namespace {

// A main loop of our own: posted closures queue up and run on the test's thread.
class Loop {
 public:
  // post queues a closure, and emit records "event payload" as one string. Both lock mutex_, since
  // worker threads call them while the test thread runs the loop.
  Context context(Work work) {
    return Context{.post = [this](std::function<void()> f) { push(std::move(f)); },
                   .emit = [this](std::string_view event, std::string payload) {
                     std::lock_guard lock(mutex_);
                     events_.push_back(std::string(event) + " " + payload);
                   },
                   .work = std::move(work)};
  }

  // Handles the call and runs the loop until it is answered.
  Answer call(std::string_view name, const json::Value& args, const Context& c) {
    // The resolver sets answer either inside handle, for synchronous commands, or inside a posted
    // closure that run_until runs.
    std::optional<Answer> answer;
    EXPECT_TRUE(handle(name, args, [&](Answer a) { answer = std::move(a); }, c)) << name;
    // If nothing is posted for 10 s, the call is reported as an error answer rather than hanging
    // the test.
    if (!run_until([&] { return answer.has_value(); })) return std::unexpected("no answer within 10 s");
    return *answer;
  }

  // Runs posted closures until `done` holds; false when nothing more came for 10 s.
  bool run_until(const std::function<bool()>& done) {
    // Each turn checks done first, so a command answered inside handle never waits on the queue.
    while (!done()) {
      std::unique_lock lock(mutex_);
      // wait_for with a predicate returns false only when the queue stayed empty for the whole 10
      // s.
      if (!ready_.wait_for(lock, std::chrono::seconds(10), [&] { return !queue_.empty(); })) return false;
      auto f = std::move(queue_.front());
      queue_.pop_front();
      // The lock is released before running the closure, so a closure that emits or posts again
      // does not deadlock on mutex_.
      lock.unlock();
      f();
    }
    return true;
  }

  // This returns a copy taken under the lock, because worker threads may still be appending.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void push(std::function<void()> f) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(f));
    // notify_one wakes run_until, which is the only waiter.
    ready_.notify_one();
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::string> events_;
};

// Work that counts every call, so a test can tell that nothing ran.
// The start's arguments: the stick step 03 showed.
json::Value shown_args() {
  // Every key is valid here. Tests change one key at a time with with and without to see which
  // error wins.
  return {{"serial", "S1"},      {"vendor", "Kvibtest"}, {"product", "Original"},
          {"size", 16000000000}, {"disk_name", "sdb"},   {"diskseq", 93}};
}
// args is taken by value, so each case edits its own copy of shown_args.
json::Value with(json::Value args, const char* key, json::Value value) {
  args[key] = std::move(value);
  return args;
}
json::Value without(json::Value args, const char* key) {
  args.erase(key);
  return args;
}

// Every function increments calls. list_and_preview fails, so no ConfirmGate has to be built.
struct CountingWork {
  int calls = 0;
  Work work() {
    return Work{
        .elevate = [this] { ++calls; return ElevateResult{}; },
        .env_check = [this] { ++calls; return EnvCheck{}; },
        .list_and_preview = [this](const std::optional<std::string>&) -> std::expected<ConfirmGate, std::string> {
          ++calls;
          return std::unexpected("listing failed");
        },
        .purchaser_write = [this](const write_once::ShownStick&,
                                  const ProgressFn&) -> std::expected<std::string, std::string> {
          ++calls;
          return std::string("{}");
        },
        .open_full_disk_access_settings = [this] { ++calls; },
    };
  }
};

Work throwing_work() {
  // fail always throws. In each lambda the comma expression puts std::abort after it, so the
  // lambda has a non-returning tail, and the abort is never reached.
  auto fail = [] { throw std::runtime_error("disk list exploded"); };
  return Work{
      .elevate = [=]() -> ElevateResult { fail(), std::abort(); },
      .env_check = [=]() -> EnvCheck { fail(), std::abort(); },
      .list_and_preview = [=](const std::optional<std::string>&) -> std::expected<ConfirmGate, std::string> {
        fail(), std::abort();
      },
      .purchaser_write = [](const write_once::ShownStick&, const ProgressFn&) -> std::expected<std::string, std::string> {
        // A thrown int exercises the catch (...) branch and its fixed description.
        throw 42;  // not even an exception type
      },
      .open_full_disk_access_settings = [] {},
  };
}

using test::usb_disk_json;

// The table covers every command. Answers are flattened to "ok:" or "error:" strings, so one
// comparison covers both outcomes.
TEST(Commands, SynchronousAnswersForGoodAndBadArguments) {
  Loop loop;
  CountingWork counted;
  const Context c = loop.context(counted.work());
  const std::string catalog(catalog::kvib02_37n_catalog_json());
  const std::string good_disk = usb_disk_json(15728640000);
  const std::string small_disk = usb_disk_json(1000000000);
  struct Case {
    std::string name;
    json::Value args;
    // An empty expected means only the "catalog parse error" prefix is checked, since the position
    // text for "{" is not pinned.
    std::string expected;  // "ok:" + JSON, or "error:" + text
  } cases[] = {
      {"write_usb", json::Value::object(), "error:raw USB write is forbidden in P1"},
      {"write_usb", {{"anything", 1}}, "error:raw USB write is forbidden in P1"},
      {"gui_open_fda_settings", json::Value::object(), "ok:null"},
      {"dry_run_eligible", {{"catalogJson", catalog}, {"devicesJson", "[]"}}, "ok:[]"},
      {"dry_run_eligible", {{"catalogJson", catalog}, {"devicesJson", "[" + small_disk + "]"}}, "ok:[]"},
      {"dry_run_eligible", {{"catalogJson", catalog}, {"devicesJson", "[" + small_disk + "," + good_disk + "]"}},
       "ok:[" + good_disk + "]"},
      {"dry_run_plan", {{"catalogJson", catalog}, {"deviceJson", small_disk}},
       "error:device is not eligible: TooSmall { size: 1000000000, need: 2926379008 }"},
      {"dry_run_plan", {{"catalogJson", "{}"}, {"deviceJson", "not json"}},
       "error:catalog parse error: missing field `schema` at line 1, column 2"},
      {"dry_run_plan", {{"catalogJson", catalog}}, "error:command dry_run_plan: argument `deviceJson` is missing"},
      {"dry_run_plan", {{"deviceJson", good_disk}}, "error:command dry_run_plan: argument `catalogJson` is missing"},
      {"dry_run_plan", {{"catalogJson", 5}, {"deviceJson", good_disk}},
       "error:command dry_run_plan: argument `catalogJson` must be a text, got integer `5`"},
      {"dry_run_eligible", {{"catalogJson", catalog}, {"devicesJson", "{}"}},
       "error:invalid type: map, expected a sequence"},
      {"parse_catalog", {{"json", "{"}}, ""},
      {"parse_catalog", json::Value::object(), "error:command parse_catalog: argument `json` is missing"},
      {"gui_confirm_preview", {{"serial", 7}},
       "error:command gui_confirm_preview: argument `serial` must be a text or null, got integer `7`"},
      {"gui_purchaser_write", json::Value::object(), "error:command gui_purchaser_write: argument `serial` is missing"},
      {"gui_purchaser_write", with(shown_args(), "serial", nullptr),
       "error:command gui_purchaser_write: argument `serial` must be a text, got null"},
      // The stick step 03 showed comes whole: each key is needed, and each has its type.
      {"gui_purchaser_write", without(shown_args(), "vendor"),
       "error:command gui_purchaser_write: argument `vendor` is missing"},
      {"gui_purchaser_write", with(shown_args(), "product", 5),
       "error:command gui_purchaser_write: argument `product` must be a text, got integer `5`"},
      {"gui_purchaser_write", without(shown_args(), "size"), "error:command gui_purchaser_write: argument `size` is missing"},
      {"gui_purchaser_write", with(shown_args(), "size", nullptr),
       "error:command gui_purchaser_write: argument `size` must be a whole number, got null"},
      {"gui_purchaser_write", with(shown_args(), "size", -1),
       "error:command gui_purchaser_write: argument `size` must be a whole number, got integer `-1`"},
      {"gui_purchaser_write", with(shown_args(), "size", 1.5),
       "error:command gui_purchaser_write: argument `size` must be a whole number, got floating point `1.5`"},
      {"gui_purchaser_write", without(shown_args(), "disk_name"),
       "error:command gui_purchaser_write: argument `disk_name` is missing"},
      {"gui_purchaser_write", without(shown_args(), "diskseq"),
       "error:command gui_purchaser_write: argument `diskseq` is missing"},
      {"gui_purchaser_write", with(shown_args(), "diskseq", "7"),
       "error:command gui_purchaser_write: argument `diskseq` must be a whole number or null, got string \"7\""},
  };
  // Calls run one after another on the same loop. The dry_run_plan case with both texts bad
  // expects the catalog error, because the catalog is parsed first.
  for (const auto& k : cases) {
    Answer a = loop.call(k.name, k.args, c);
    std::string got = a ? "ok:" + *a : "error:" + a.error();
    if (k.expected.empty())
      EXPECT_TRUE(got.starts_with("error:catalog parse error")) << got;
    else
      EXPECT_EQ(got, k.expected) << k.name << " " << k.args.dump();
  }
  // Only gui_open_fda_settings calls its work. Every argument error for gui_confirm_preview and
  // gui_purchaser_write resolves before a worker starts, so the count stays at one.
  EXPECT_EQ(counted.calls, 1) << "only the settings pane ran; no argument error started work";
}

TEST(Commands, PlanAndCatalogAnswers) {
  Loop loop;
  const Context c = loop.context(CountingWork{}.work());
  const std::string catalog(catalog::kvib02_37n_catalog_json());
  Answer plan = loop.call("dry_run_plan", {{"catalogJson", catalog}, {"deviceJson", usb_disk_json(15728640000)}}, c);
  ASSERT_TRUE(plan) << plan.error();
  // The answer has sorted keys, so its first and last keys are fixed.
  EXPECT_TRUE(plan->starts_with(R"({"dry_run":true,"iso_filename":)")) << *plan;
  EXPECT_TRUE(plan->ends_with(R"("write_mode":"raw-dd-hybrid"})")) << *plan;
  Answer parsed = loop.call("parse_catalog", {{"json", catalog}}, c);
  ASSERT_TRUE(parsed) << parsed.error();
  // The parsed values are compared instead of the texts, so the round trip through parse_catalog
  // may reformat without failing.
  EXPECT_EQ(MediaCatalog::parse_json(*parsed), MediaCatalog::parse_json(catalog));
}

TEST(Commands, UnknownNamesAreNotHandledAndDoNoWork) {
  Loop loop;
  CountingWork counted;
  const Context c = loop.context(counted.work());
  // The upper-case, trailing-space, suffixed and plugin-style names are all refused. The resolver
  // fails the test if any of them is answered.
  for (const char* name : {"", "WRITE_USB", "gui_elevate ", "gui_list_usb2", "plugin:event|listen"})
    EXPECT_FALSE(handle(name, json::Value::object(), [](Answer) { ADD_FAILURE() << "answered"; }, c)) << name;
  EXPECT_EQ(counted.calls, 0);
}

TEST(Commands, AsynchronousWorkPassesItsAnswerAndArgumentsThrough) {
  Loop loop;
  // Starting from "unset" shows whether the work received std::nullopt or never ran.
  std::optional<std::string> seen_serial = "unset";
  Work work = CountingWork{}.work();
  // Captures are by reference. The work writes seen_serial on the worker thread before the answer
  // is posted, so reading it after call returns sees the write.
  work.list_and_preview = [&](const std::optional<std::string>& serial) -> std::expected<ConfirmGate, std::string> {
    seen_serial = serial;
    return std::unexpected("enumeration failed");
  };
  std::vector<write_once::ShownStick> seen_sticks;
  work.purchaser_write = [&](const write_once::ShownStick& shown,
                             const ProgressFn& progress) -> std::expected<std::string, std::string> {
    seen_sticks.push_back(shown);
    // The two progress calls emit directly from the worker, so each write adds its two events in
    // order before its answer is posted.
    progress("イメージを取得しています…", 42);
    progress("書き込んでいます…", std::nullopt);
    return R"({"serial":")" + shown.serial + R"("})";
  };
  const Context c = loop.context(work);
  // The serial's spaces reach the work unchanged; nothing trims it.
  EXPECT_EQ(loop.call("gui_confirm_preview", {{"serial", "  SER 1 "}}, c), Answer(std::unexpected("enumeration failed")));
  EXPECT_EQ(seen_serial, "  SER 1 ");
  EXPECT_EQ(loop.call("gui_confirm_preview", {{"serial", nullptr}}, c).error(), "enumeration failed");
  EXPECT_EQ(seen_serial, std::nullopt);
  // The marker is reset so the next check shows that gui_list_usb itself passes std::nullopt.
  seen_serial = "unset";
  EXPECT_EQ(loop.call("gui_list_usb", json::Value::object(), c).error(), "enumeration failed");
  EXPECT_EQ(seen_serial, std::nullopt);
  EXPECT_EQ(loop.call("gui_purchaser_write", shown_args(), c), Answer(R"({"serial":"S1"})"));
  // Null disk_name and diskseq are accepted and reach the work as std::nullopt.
  EXPECT_EQ(loop.call("gui_purchaser_write", with(with(shown_args(), "disk_name", nullptr), "diskseq", nullptr), c),
            Answer(R"({"serial":"S1"})"));
  EXPECT_EQ(seen_sticks, (std::vector<write_once::ShownStick>{
                             {"S1", "Kvibtest", "Original", 16000000000, "sdb", 93},
                             {"S1", "Kvibtest", "Original", 16000000000, std::nullopt, std::nullopt},
                         }));
  const std::string fetching = R"(kvib-progress {"message":"イメージを取得しています…","percent":42})";
  const std::string writing = R"(kvib-progress {"message":"書き込んでいます…","percent":null})";
  // Two writes give four events, fetching then writing each time, because the second write starts
  // only after the first has answered.
  EXPECT_EQ(loop.events(), (std::vector<std::string>{fetching, writing, fetching, writing}));
}

TEST(Commands, WorkThatThrowsGivesTheFallBacks) {
  Loop loop;
  const Context c = loop.context(throwing_work());
  // Throwing listing and preview work fail the call with their join prefix and the exception text.
  EXPECT_EQ(loop.call("gui_list_usb", json::Value::object(), c).error(), "list task join: disk list exploded");
  EXPECT_EQ(loop.call("gui_confirm_preview", {{"serial", "X"}}, c).error(), "preview task join: disk list exploded");
  // The int throw gives the fixed text for unknown exceptions.
  EXPECT_EQ(loop.call("gui_purchaser_write", shown_args(), c).error(),
            "write task join: the task ended with an unknown exception");

  // Elevation and environment check still succeed, answering with their fallbacks serialized.
  Answer elevated = loop.call("gui_elevate", json::Value::object(), c);
  ASSERT_TRUE(elevated);
  EXPECT_EQ(*elevated, elevate::to_json_compact(elevate_fallback("disk list exploded")));
  Answer checked = loop.call("gui_env_check", json::Value::object(), c);
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, env_check::to_json_compact(env_check_fallback()));

  const ElevateResult e = elevate_fallback("disk list exploded");
  EXPECT_EQ(e.phase, "elevating");
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.sm_status, "unknown");
  EXPECT_FALSE(e.helper_invoked);
  EXPECT_EQ(e.error, "Join");
  EXPECT_EQ(e.message, "権限確認タスクに失敗しました: disk list exploded");
  EXPECT_FALSE(e.helper_json || e.register_error);
  const EnvCheck f = env_check_fallback();
  EXPECT_EQ(f.phase, "needs_setup");
  EXPECT_EQ(f.sm_status, "unknown");
  EXPECT_FALSE(f.helper_enabled || f.full_disk_access || f.ready || f.open_fda_settings || f.write_started);
  EXPECT_EQ(f.title_ja, "初期確認に失敗しました。");
  EXPECT_EQ(f.body_ja, "アプリを再起動してください。");
  EXPECT_FALSE(f.restart_ja);
}

TEST(Commands, AsynchronousCommandsReturnBeforeTheirWorkEnds) {
  Loop loop;
  std::mutex gate;
  // The test thread holds gate, so the preview work blocks in its lock_guard until the unlock
  // below.
  gate.lock();
  Work work = CountingWork{}.work();
  work.list_and_preview = [&](const std::optional<std::string>&) -> std::expected<ConfirmGate, std::string> {
    std::lock_guard wait(gate);
    return std::unexpected("late");
  };
  const Context c = loop.context(work);
  std::optional<Answer> slow;
  ASSERT_TRUE(handle("gui_confirm_preview", {{"serial", nullptr}}, [&](Answer a) { slow = std::move(a); }, c));
  // The preview is still waiting; a synchronous command answers meanwhile.
  EXPECT_EQ(loop.call("write_usb", json::Value::object(), c).error(), "raw USB write is forbidden in P1");
  EXPECT_FALSE(slow);
  gate.unlock();
  // Both workers block on gate until the unlock. This call may run the preview's posted answer
  // first, in which case slow is already set when the next run_until starts.
  EXPECT_EQ(loop.call("gui_list_usb", json::Value::object(), c).error(), "late");
  ASSERT_TRUE(loop.run_until([&] { return slow.has_value(); }));
  EXPECT_EQ(slow->error(), "late");
}

}  // namespace
}  // namespace kvib::commands
