// The main of every gtest program of the project (the library kvib_test_main, in place of
// gtest_main): the program is contained first (contain.hpp), so nothing it starts outlives it.
#include <gtest/gtest.h>

#include "tests/support/contain.hpp"

int main(int argc, char** argv) {
  kvib::fixture::contain_test_program();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
