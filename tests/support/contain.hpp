// A test program and everything it starts end together. Run as root, the program goes on in a
// pid namespace of its own: the process ctest started only waits, the namespace's first process
// (its init) dies with it (PR_SET_PDEATHSIG), and when that init ends the kernel kills every
// process left in the namespace. So a test ended by its TIMEOUT, a signal or a crash leaves no
// child behind: not the helper, polkitd or the bus, not a daemon that forked away, not Xvfb,
// WebKitWebDriver or the browser processes it started. The namespace has a /proc of its own (in
// a private mount namespace), so the pids the tests hold are the ones /proc shows.
//
// The test program itself is the init's child (pid 2), not the init: pid 1 of a namespace
// ignores the signals it sends itself (abort, a sanitizer's report) and inherits every orphan.
#pragma once

namespace kvib::fixture {

// Call first thing in main, before any thread starts. Returns in the test program, contained.
// Without root, or on a kernel without pid namespaces, it returns at once and nothing changes;
// where root may not make one (a container without CAP_SYS_ADMIN) it says so and returns.
// The process ctest started never returns from it: it ends as the test program ended (its exit
// status, or the signal that ended it). A namespace that cannot be set up once made ends the
// program with the reason and status 1.
void contain_test_program();

// Ends this process as a child with wait status `status` ended: by the same signal, so that
// whoever waits for this process sees that signal, or else with the same exit status.
[[noreturn]] void end_as(int status);

}  // namespace kvib::fixture
