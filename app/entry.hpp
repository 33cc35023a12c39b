// What the application's `main` decides from its arguments: one command-line mode, or the window.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace kvib::app_entry {

enum class Mode { ElevatePing, EnvCheck, ConfirmGate, WriteOnce, SmUnregister, Window };

struct ModeSwitch {
  std::string_view name;
  Mode mode;
};

// The five switches in the order they are looked for: this order decides, not their place among
// the arguments.
inline constexpr std::array<ModeSwitch, 5> mode_switches{{
    {"--elevate-ping", Mode::ElevatePing},
    {"--env-check", Mode::EnvCheck},
    {"--confirm-gate", Mode::ConfirmGate},
    {"--write-once", Mode::WriteOnce},
    {"--sm-unregister", Mode::SmUnregister},
}};

// The mode of the first switch in that order that equals a whole argument byte for byte (the
// program path included); the window when there is none. Other arguments are ignored.
Mode choose_mode(std::span<const std::string> args);

}  // namespace kvib::app_entry
