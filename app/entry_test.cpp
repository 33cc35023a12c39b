#include "app/entry.hpp"

#include <gtest/gtest.h>

namespace kvib::app_entry {
namespace {

TEST(ChooseMode, FirstSwitchInTheFixedOrderDecides) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  } cases[] = {
      {{"app"}, Mode::Window},
      {{"app", "--elevate-ping"}, Mode::ElevatePing},
      {{"app", "--env-check"}, Mode::EnvCheck},
      {{"app", "--confirm-gate", "--select-serial", "X"}, Mode::ConfirmGate},
      {{"app", "--write-once"}, Mode::WriteOnce},
      {{"app", "--sm-unregister"}, Mode::SmUnregister},
      // The order of the switches, not of the arguments.
      {{"app", "--sm-unregister", "--env-check"}, Mode::EnvCheck},
      {{"app", "--write-once", "--confirm-gate", "--elevate-ping"}, Mode::ElevatePing},
      // Anywhere in the list, also after other arguments.
      {{"app", "--lab-37g", "x", "--write-once"}, Mode::WriteOnce},
      // Whole arguments, byte for byte.
      {{"app", "--env-check=1"}, Mode::Window},
      {{"app", "--env-checkx", "--ENV-CHECK", "-env-check", " --env-check"}, Mode::Window},
      {{"app", "--Elevate-Ping", "--sm-unregister"}, Mode::SmUnregister},
      // The program path is an argument too.
      {{"--env-check"}, Mode::EnvCheck},
      {{}, Mode::Window},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(choose_mode(c.args), c.mode) << shown;
  }
}

}  // namespace
}  // namespace kvib::app_entry
