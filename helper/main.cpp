// The helper program as its units and its users start it (helper/program.hpp).
#include <string>
#include <vector>

#include "helper/program.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return kvib::helper_program::run(args);
}
