// The page commands: the ten names the page may invoke, how their arguments are read, which run
// at once and which on a worker thread, and what each answers. Free of the window toolkit: the
// window hands every invocation here together with a way back to its main loop.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/elevate.hpp"
#include "app/env_check.hpp"
#include "app/progress.hpp"
#include "app/write_once.hpp"
#include "core/confirm_gate.hpp"
#include "core/json.hpp"

namespace kvib::commands {

// A command's answer: a JSON text that becomes the result of the page's call, or a plain error
// text with which the call fails.
using Answer = std::expected<std::string, std::string>;
using Resolver = std::function<void(Answer)>;

// Hands a closure to the main loop, to run there later; callable from any thread.
using MainLoopPost = std::function<void(std::function<void()>)>;

// Sends one event with its JSON payload to the page; callable from any thread.
using Emitter = std::function<void(std::string_view event, std::string payload_json)>;

// The work behind the commands. The defaults are the real modules; tests put in their own.
struct Work {
  std::function<ElevateResult()> elevate;
  std::function<EnvCheck()> env_check;
  std::function<std::expected<ConfirmGate, std::string>(const std::optional<std::string>&)> list_and_preview;
  std::function<std::expected<std::string, std::string>(const write_once::ShownStick&, const ProgressFn&)>
      purchaser_write;
  std::function<void()> open_full_disk_access_settings;
};
Work default_work();

// What the window supplies for every invocation.
struct Context {
  MainLoopPost post;
  Emitter emit;  // the application handle: events to the page
  Work work = default_work();
};

// Handles one invocation of `name` with the page's argument object. Answers false for a name that
// is not one of the ten and then does nothing else. For the ten, `resolve` is called exactly once:
// before the return for the five synchronous commands, through `context.post` on the main loop
// for the five that run their work on a worker thread.
bool handle(std::string_view name, const json::Value& args, Resolver resolve, const Context& context);

// The event the purchaser write reports its progress with, and its payload:
// {"message": text, "percent": 0..100 or null}.
inline constexpr std::string_view progress_event = "kvib-progress";
std::string progress_payload(std::string_view message, std::optional<std::uint8_t> percent);

// The answers given when the work of `gui_elevate` or `gui_env_check` fails; `description` says
// how the work failed.
ElevateResult elevate_fallback(std::string_view description);
EnvCheck env_check_fallback();

}  // namespace kvib::commands
