#include "app/modes.hpp"

#include <cstdlib>

namespace kvib {

void run_elevate_ping() { std::exit(2); }
void run_env_check() { std::exit(5); }
void run_sm_unregister() { std::exit(2); }

}  // namespace kvib
