// The one bounded wait of the tests for a state that another process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace kvib::fixture {

// Waits up to `limit` for `ready`, looking every 5 ms; false when it never was.
template <class Ready>
bool wait_for(Ready ready, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kvib::fixture
