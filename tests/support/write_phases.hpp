// Progress values as short texts ("Writing 1048576/2621440"), so tests compare whole sequences.
#pragma once

#include <string>

#include "core/write.hpp"

namespace kvib::fixture {

std::string render_phase(const WritePhase& phase);

}  // namespace kvib::fixture
