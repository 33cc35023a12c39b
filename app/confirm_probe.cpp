// The program the gate-mode tests run as a child: `--confirm-gate` alone, the way the
// application's entry runs it.
#include "app/modes.hpp"

int main() { kvib::run_confirm_gate(); }
