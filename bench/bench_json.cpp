// Times json::parse on one object of KEYS distinct keys, once rejecting repeated keys and once
// letting the last one win, and prints the mean time of each per parse and per key: reading a
// wide object has to stay one pass however many keys it holds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/json.hpp"

namespace {

double mean_ms(const std::string& text, kvib::json::DuplicateKeys duplicates, int rounds) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (!kvib::json::parse(text, duplicates)) {
      std::fprintf(stderr, "bench_json: parse failed\n");
      std::exit(1);
    }
  }
  std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  long keys = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  int rounds = argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 10)) : 5;
  if (argc < 2 || argc > 3 || keys <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s KEYS [ROUNDS]\n", argv[0]);
    return 2;
  }
  std::string text = "{";
  for (long i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  const double reject = mean_ms(text, kvib::json::DuplicateKeys::Reject, rounds);
  const double last_wins = mean_ms(text, kvib::json::DuplicateKeys::LastWins, rounds);
  std::printf("%8ld keys (%9zu bytes): reject %9.2f ms, last-wins %9.2f ms, %.3f us per key\n", keys, text.size(),
              reject, last_wins, reject * 1000.0 / static_cast<double>(keys));
  return 0;
}
