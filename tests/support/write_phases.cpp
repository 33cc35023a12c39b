/*
 * Turns a write phase into its name, picked by its ordinal, with the done and total byte counts
 * appended for Writing.
 */
#include "tests/support/write_phases.hpp"

namespace kvib::fixture {

std::string render_phase(const WritePhase& p) {
  static const char* names[] = {"0", "CheckingImage", "2", "Writing", "Written", "Verifying", "Verified", "7", "Cancelled"};
  // The ordinal must be below nine, the number of entries in names.
  std::string s = names[p.ordinal()];
  if (auto* w = std::get_if<WritePhase::Writing>(&p.as)) {
    s += ' ';
    s += std::to_string(w->bytes_done);
    s += '/';
    s += std::to_string(w->total);
  }
  return s;
}

}  // namespace kvib::fixture
