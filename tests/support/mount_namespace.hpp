// Tests that mount filesystems do it in a private mount namespace of their own process: their
// mounts never reach the machine, and a parallel test that makes a namespace of its own never
// takes a copy of them (a copy would keep the filesystem, and so its device, busy after umount).
#pragma once

#include <string>

namespace kvib::fixture {

// Moves this process into a new mount namespace with every mount private. Answers an empty text,
// or why it could not. Call it before any thread is started.
std::string enter_private_mount_namespace();

}  // namespace kvib::fixture
