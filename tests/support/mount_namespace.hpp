// Tests that mount filesystems do it in a private mount namespace of their own process: their
// mounts never reach the machine, and a parallel test that makes a namespace of its own never
// takes a copy of them (a copy would keep the filesystem, and so its device, busy after umount).
//
// A clone may sit anywhere, /tmp and /opt included, so a test never hides its own checkout or
// build: a system folder is covered with cover_keeping_checkout, which binds those back.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kvib::fixture {

// Moves this process into a new mount namespace with every mount private. Answers an empty text,
// or why it could not. Call it before any thread is started.
std::string enter_private_mount_namespace();

// The folders a test must keep seeing: this checkout and this build folder, as real paths.
std::vector<std::filesystem::path> checkout_folders();

// Covers `folder` with a fresh tmpfs of `mode`, inside the private mount namespace. The `keep`
// folders that lie below `folder` stay visible at their own paths: each is held open before the
// tmpfs is mounted and bound back from there, so they show the machine's files, not copies. A
// TMPDIR below `folder` is made again, empty. A `folder` that is a kept folder or lies inside one
// is refused. Answers an empty text, or why it could not.
std::string cover_keeping(const std::filesystem::path& folder, mode_t mode, const std::vector<std::filesystem::path>& keep);

// cover_keeping with the checkout and the build folder kept.
std::string cover_keeping_checkout(const std::filesystem::path& folder, mode_t mode = 0755);

// A private /tmp (mode 1777) by cover_keeping_checkout: files a test leaves there (the
// "/tmp/<app id>" cache folder of a process without HOME, temporary folders) vanish with the
// namespace. Call inside the private mount namespace.
std::string cover_tmp();

}  // namespace kvib::fixture
