#include "app/window.hpp"

#include <cstdio>
#include <cstdlib>

namespace kvib {

void run() {
  std::fputs("the window is not built yet\n", stderr);
  std::exit(101);
}

}  // namespace kvib
