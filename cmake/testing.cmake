# How tests are registered with CTest, so that none waits without a bound, nothing a test starts
# outlives it, and the machine is checked after all of them (packaging/machine_state.sh).
#
# Every test has a TIMEOUT: a discovered gtest test KVIB_TEST_TIMEOUT seconds unless its
# kvib_discover_tests call says more (gtest_discover_tests' own TIMEOUT and DISCOVERY_TIMEOUT
# bound only the discovery), any other test the one its kvib_add_test call gives. The test
# EveryTestHasATimeout (cmake/check_timeouts.cmake) fails for a test registered otherwise.
set(KVIB_TEST_TIMEOUT 120)
# The tests that record the machine's state before the others and compare it after them all.
set(KVIB_MACHINE_FIXTURE kvib_machine_state)

# kvib_discover_tests(<target> [TIMEOUT <seconds>])
# The gtest tests of <target>, whose main is kvib_test_main (contained: tests/support/contain.hpp).
function(kvib_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT ${KVIB_TEST_TIMEOUT})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${arg_TIMEOUT} FIXTURES_REQUIRED ${KVIB_MACHINE_FIXTURE})
endfunction()

# kvib_add_test(<name> TIMEOUT <seconds> COMMAND <program> [<arg>...] [PROPERTIES <property> <value>...])
# A test that is a whole program or a script, run by kvib_contained (nothing it starts outlives
# it). <program> is a path or a generator expression ($<TARGET_FILE:...>), not a target name.
function(kvib_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "COMMAND;PROPERTIES")
  if(NOT arg_TIMEOUT OR NOT arg_COMMAND)
    message(FATAL_ERROR "kvib_add_test(${name}): a TIMEOUT and a COMMAND are needed")
  endif()
  add_test(NAME ${name} COMMAND $<TARGET_FILE:kvib_contained> ${arg_COMMAND})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${arg_TIMEOUT} FIXTURES_REQUIRED ${KVIB_MACHINE_FIXTURE}
                                          ${arg_PROPERTIES})
endfunction()
