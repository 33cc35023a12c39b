/*
 * Dispatches each page command by name and answers it. Argument readers check the JSON argument
 * object one key at a time and fail with a single uniform text before any work starts. Four pure
 * commands and the settings-pane opener resolve before handle returns. Five commands pass their
 * Work function to a detached thread through run_on_worker, after any argument error has already
 * been resolved synchronously. The worker's answer, or a fallback built from a thrown exception,
 * goes back through Context::post, so the resolver runs on the main loop. The Work functions come
 * from Context: default_work binds the real modules, and tests put in their own.
 */
#include "app/commands.hpp"

#include <array>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "app/confirm.hpp"
#include "app/linux_platform.hpp"
#include "app/write_once.hpp"
#include "core/catalog.hpp"
#include "core/device.hpp"
#include "core/error.hpp"
#include "core/policy.hpp"
#include "kvib/settings.hpp"

namespace kvib::commands {

namespace {

// The argument error: the call fails with it and no work starts.
std::string argument_error(std::string_view command, std::string_view key, std::string_view problem) {
  // For example, command dry_run_plan, key deviceJson and problem "is missing" give "command
  // dry_run_plan: argument `deviceJson` is missing", which is the exact text the tests compare
  // against.
  return "command " + std::string(command) + ": argument `" + std::string(key) + "` " + std::string(problem);
}

// The returned pointer points into args and lives only as long as args. A non-object args (array,
// null, text) counts as having no keys, so every required argument then reports "is missing".
const json::Value* find_argument(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A missing key and a non-string value give different errors. The wrong-type text embeds
// json::describe of the value, for example "must be a text, got integer `5`".
std::expected<std::string, std::string> text_argument(std::string_view command, const json::Value& args,
                                                      std::string_view key) {
  const json::Value* v = find_argument(args, key);
  if (!v) return std::unexpected(argument_error(command, key, "is missing"));
  if (!v->is_string()) return std::unexpected(argument_error(command, key, "must be a text, got " + json::describe(*v)));
  return v->get<std::string>();
}

// A text or null; a missing key counts as null.
std::expected<std::optional<std::string>, std::string> optional_text_argument(std::string_view command,
                                                                              const json::Value& args,
                                                                              std::string_view key) {
  // A missing key and an explicit null both give an empty optional, so {} and {"serial": null}
  // reach the work the same way.
  const json::Value* v = find_argument(args, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string())
    return std::unexpected(argument_error(command, key, "must be a text or null, got " + json::describe(*v)));
  return std::optional<std::string>(v->get<std::string>());
}

// A key that must be there, holding a text or null.
std::expected<std::optional<std::string>, std::string> nullable_text_argument(std::string_view command,
                                                                              const json::Value& args,
                                                                              std::string_view key) {
  // Presence is checked first so that a missing key is an error. After that,
  // optional_text_argument maps an explicit null to an empty optional, so a null disk_name is
  // accepted but a missing one is not.
  if (!find_argument(args, key)) return std::unexpected(argument_error(command, key, "is missing"));
  return optional_text_argument(command, args, key);
}

// A key that must be there, holding a whole number of 0 or more, or null when `nullable`.
std::expected<std::optional<std::uint64_t>, std::string> count_argument(std::string_view command,
                                                                        const json::Value& args,
                                                                        std::string_view key, bool nullable) {
  const json::Value* v = find_argument(args, key);
  if (!v) return std::unexpected(argument_error(command, key, "is missing"));
  // Null is accepted only when nullable. For size (nullable false), a null falls through to the
  // error branch.
  if (nullable && v->is_null()) return std::optional<std::uint64_t>{};
  // A negative integer fails the >= 0 check before get<uint64_t> runs, and a floating point value
  // fails both tests. So -1 and 1.5 are rejected while 16000000000 passes.
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0))
    return std::optional<std::uint64_t>(v->get<std::uint64_t>());
  const std::string_view wanted = nullable ? "must be a whole number or null, got " : "must be a whole number, got ";
  return std::unexpected(argument_error(command, key, std::string(wanted) + json::describe(*v)));
}

// The stick step 03 showed, as the page sends it back with the start.
std::expected<write_once::ShownStick, std::string> shown_stick_argument(std::string_view command,
                                                                        const json::Value& args) {
  // Keys are read in the fixed order serial, vendor, product, size, disk_name, diskseq. Each
  // KVIB_TRY returns the first failure, so only one bad key is reported per call.
  write_once::ShownStick stick;
  stick.serial = KVIB_TRY(text_argument(command, args, "serial"));
  stick.vendor = KVIB_TRY(text_argument(command, args, "vendor"));
  stick.product = KVIB_TRY(text_argument(command, args, "product"));
  // With nullable false, count_argument yields either an error or a filled optional, so the
  // dereference always finds a value.
  stick.size = *KVIB_TRY(count_argument(command, args, "size", false));
  stick.disk_name = KVIB_TRY(nullable_text_argument(command, args, "disk_name"));
  stick.diskseq = KVIB_TRY(count_argument(command, args, "diskseq", true));
  return stick;
}

// --- the synchronous commands ---

Answer write_usb() { return std::unexpected(Error::WriteForbiddenInP1().display()); }

// The catalog is parsed before the device, so with both texts bad only the catalog parse error is
// reported. Planning uses settings::max_stick_bytes as the size limit, and a refused device
// answers with the plan error's display text, for example TooSmall with the size and the need.
Answer dry_run_plan(const json::Value& args) {
  auto catalog_json = KVIB_TRY(text_argument("dry_run_plan", args, "catalogJson"));
  auto device_json = KVIB_TRY(text_argument("dry_run_plan", args, "deviceJson"));
  const MediaCatalog catalog = KVIB_TRY(with_error_text(MediaCatalog::parse_json(catalog_json)));
  auto device = json::read_text<DeviceCandidate>(device_json);
  if (!device) return std::unexpected(device.error().text());
  auto plan = policy::plan_write(catalog, *device, settings::max_stick_bytes);
  if (!plan) return std::unexpected(plan.error().display());
  json::Value out;
  to_json(out, *plan);
  // Sorting the keys fixes the output order; the plan test relies on the text starting with
  // "dry_run" and ending with "write_mode".
  return json::compact(json::sorted_keys(out));
}

// Devices the policy rejects are dropped from the list rather than failing the call, so a list
// with only a too-small stick answers "[]".
Answer dry_run_eligible(const json::Value& args) {
  auto catalog_json = KVIB_TRY(text_argument("dry_run_eligible", args, "catalogJson"));
  auto devices_json = KVIB_TRY(text_argument("dry_run_eligible", args, "devicesJson"));
  const MediaCatalog catalog = KVIB_TRY(with_error_text(MediaCatalog::parse_json(catalog_json)));
  auto devices = json::read_text<std::vector<DeviceCandidate>>(devices_json);
  if (!devices) return std::unexpected(devices.error().text());
  return device::candidates_to_json(policy::eligible_devices(*devices, catalog, settings::max_stick_bytes));
}

// The catalog is parsed and then written out again, so the answer is the catalog's own
// serialization rather than the input text.
Answer parse_catalog(const json::Value& args) {
  auto text = KVIB_TRY(text_argument("parse_catalog", args, "json"));
  return catalog::catalog_to_json(KVIB_TRY(with_error_text(MediaCatalog::parse_json(text))));
}

// --- the asynchronous commands ---

// Runs `work` on a thread of its own and resolves with its answer on the main loop. Work that
// throws did not complete: `on_failure` turns the exception's description into the answer.
void run_on_worker(const Context& context, Resolver resolve, std::function<Answer()> work,
                   std::function<Answer(std::string_view)> on_failure) {
  // post is copied and the other callables are moved into the thread, so the thread uses nothing
  // from context once run_on_worker returns. The thread is detached and nothing joins it.
  std::thread([post = context.post, resolve = std::move(resolve), work = std::move(work),
               on_failure = std::move(on_failure)]() mutable {
    Answer answer;
    try {
      answer = work();
    } catch (const std::exception& e) {
      // The exception's what() text becomes on_failure's description.
      answer = on_failure(e.what());
    } catch (...) {
      // This catches throws that are not std::exception, such as a bare int, and gives them a
      // fixed description.
      answer = on_failure("the task ended with an unknown exception");
    }
    // The resolver belongs to the main loop: it moves there and is called and dropped there.
    post([resolve = std::move(resolve), answer = std::move(answer)]() mutable { resolve(std::move(answer)); });
  }).detach();
}

// For example, prefix "list task join: " with description "disk list exploded" fails the call with
// "list task join: disk list exploded".
std::function<Answer(std::string_view)> join_text(std::string_view prefix) {
  return [prefix = std::string(prefix)](std::string_view description) -> Answer {
    return std::unexpected(prefix + std::string(description));
  };
}

// A gate error passes through unchanged as the failure text. A gate is serialized as compact JSON.
Answer gate_answer(std::expected<ConfirmGate, std::string> gate) {
  if (!gate) return std::unexpected(std::move(gate).error());
  return confirm_gate::to_json_compact(*gate);
}

// A throwing elevation still answers successfully: the fallback result, with ok false, is
// serialized, so the page gets a normal result instead of a failed call.
void gui_elevate(const Context& c, Resolver resolve) {
  run_on_worker(
      c, std::move(resolve), [work = c.work.elevate]() -> Answer { return elevate::to_json_compact(work()); },
      [](std::string_view d) -> Answer { return elevate::to_json_compact(elevate_fallback(d)); });
}

// The failure description is dropped here, because env_check_fallback takes none.
void gui_env_check(const Context& c, Resolver resolve) {
  run_on_worker(
      c, std::move(resolve), [work = c.work.env_check]() -> Answer { return env_check::to_json_compact(work()); },
      [](std::string_view) -> Answer { return env_check::to_json_compact(env_check_fallback()); });
}

void gui_list_usb(const Context& c, Resolver resolve) {
  // The listing uses the same list_and_preview work as the preview, with no serial.
  run_on_worker(
      c, std::move(resolve), [work = c.work.list_and_preview]() { return gate_answer(work(std::nullopt)); },
      join_text("list task join: "));
}

void gui_confirm_preview(const Context& c, const json::Value& args, Resolver resolve) {
  auto serial = optional_text_argument("gui_confirm_preview", args, "serial");
  // A bad serial resolves at once on the caller's thread, and no worker thread is started.
  if (!serial) return resolve(std::unexpected(std::move(serial).error()));
  run_on_worker(
      c, std::move(resolve),
      [work = c.work.list_and_preview, serial = std::move(*serial)]() { return gate_answer(work(serial)); },
      join_text("preview task join: "));
}

void gui_purchaser_write(const Context& c, const json::Value& args, Resolver resolve) {
  auto shown = shown_stick_argument("gui_purchaser_write", args);
  if (!shown) return resolve(std::unexpected(std::move(shown).error()));
  // emit is copied into the progress function, which runs on the worker thread. Events go to the
  // page directly, not through post. An empty emit makes progress a no-op.
  ProgressFn progress = [emit = c.emit](std::string_view message, std::optional<std::uint8_t> percent) {
    if (emit) emit(progress_event, progress_payload(message, percent));
  };
  run_on_worker(
      c, std::move(resolve),
      [work = c.work.purchaser_write, shown = std::move(*shown), progress]() -> Answer {
        return work(shown, progress);
      },
      join_text("write task join: "));
}

}  // namespace

// Each field forwards to the matching real module function; open_full_disk_access_settings calls
// the platform hook.
Work default_work() {
  return Work{
      .elevate = [] { return elevate::elevate(); },
      .env_check = [] { return env_check::env_check(); },
      .list_and_preview = [](const std::optional<std::string>& serial) { return confirm::list_and_preview(serial); },
      .purchaser_write = [](const write_once::ShownStick& shown,
                            const ProgressFn& progress) { return write_once::gui_purchaser_write(shown, progress); },
      .open_full_disk_access_settings = [] { kvib_open_full_disk_access_settings(); },
  };
}

// Names must match exactly: case and surrounding spaces count. Each branch uses a comma expression
// so that it calls the command and then returns true. An unknown name returns false without
// calling resolve.
bool handle(std::string_view name, const json::Value& args, Resolver resolve, const Context& c) {
  if (name == "write_usb") return resolve(write_usb()), true;
  if (name == "dry_run_plan") return resolve(dry_run_plan(args)), true;
  if (name == "parse_catalog") return resolve(parse_catalog(args)), true;
  if (name == "dry_run_eligible") return resolve(dry_run_eligible(args)), true;
  if (name == "gui_open_fda_settings") {
    // This runs on the caller's thread and answers with JSON null.
    c.work.open_full_disk_access_settings();
    return resolve(Answer("null")), true;
  }
  if (name == "gui_elevate") return gui_elevate(c, std::move(resolve)), true;
  if (name == "gui_env_check") return gui_env_check(c, std::move(resolve)), true;
  if (name == "gui_list_usb") return gui_list_usb(c, std::move(resolve)), true;
  if (name == "gui_confirm_preview") return gui_confirm_preview(c, args, std::move(resolve)), true;
  if (name == "gui_purchaser_write") return gui_purchaser_write(c, args, std::move(resolve)), true;
  return false;
}

std::string progress_payload(std::string_view message, std::optional<std::uint8_t> percent) {
  json::Value payload;
  payload["message"] = std::string(message);
  // A percent of 42 gives "percent":42, and std::nullopt gives "percent":null.
  payload["percent"] = percent ? json::Value(*percent) : json::Value(nullptr);
  return json::compact(payload);
}

// The message is a fixed prefix followed by the failure description. ok and helper_invoked are
// false, and error is "Join".
ElevateResult elevate_fallback(std::string_view description) {
  return ElevateResult{
      .phase = "elevating",
      .ok = false,
      .sm_status = "unknown",
      .helper_invoked = false,
      .error = "Join",
      .message = "権限確認タスクに失敗しました: " + std::string(description),
      .helper_json = std::nullopt,
      .register_error = std::nullopt,
  };
}

// Every flag is false and the phase is needs_setup, so the page shows the fixed title and body
// instead of a ready state.
EnvCheck env_check_fallback() {
  return EnvCheck{
      .phase = "needs_setup",
      .sm_status = "unknown",
      .helper_enabled = false,
      .full_disk_access = false,
      .ready = false,
      .title_ja = "初期確認に失敗しました。",
      .body_ja = "アプリを再起動してください。",
      .restart_ja = std::nullopt,
      .open_fda_settings = false,
      .write_started = false,
  };
}

}  // namespace kvib::commands
