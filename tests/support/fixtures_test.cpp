// The shared fixtures against the real programs that will meet them: curl against the local
// server, the platform disk list against the USB overlay; and the covers of system folders, which
// must never hide the checkout or the build.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <optional>

#include "core/device/platform_enumerator.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/network_test.hpp"
#include "tests/support/loop_device.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/process.hpp"
#include "tests/support/requirements.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_network.hpp"
#include "tests/support/usb_sticks.hpp"

namespace kvib::fixture {
namespace {

class Fixtures : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    if (!IsSkipped() && !HasFatalFailure()) start_server();
  }
  Outcome curl(const std::vector<std::string>& args) {
    std::vector<std::string> all{"/usr/bin/curl", "-sS"};
    all.insert(all.end(), args.begin(), args.end());
    return run(all);
  }
};

TEST_F(Fixtures, ServerAnswersEachRouteAsConfigured) {
  server_->route("/a", ok("hello"));
  server_->route("/slow", in_slow_pieces(std::string(3000, 'x'), 1000, std::chrono::milliseconds(20)));
  server_->route("/moved", redirect_to(https_url("/a", other_host)));
  server_->route("/cut", cut_off_after(std::string(100000, 'y'), 5000));

  EXPECT_EQ(curl({https_url("/a")}).out, "hello");
  EXPECT_EQ(curl({https_url("/slow")}).out, std::string(3000, 'x'));
  EXPECT_EQ(curl({"-L", https_url("/moved")}).out, "hello");
  auto missing = curl({"-f", https_url("/none")});
  EXPECT_EQ(missing.status, 22) << missing.err;
  auto cut = curl({"-f", https_url("/cut")});
  EXPECT_NE(cut.status, 0);
  EXPECT_EQ(cut.out.size(), 5000u);
  EXPECT_EQ(server_->requests("/a"), 2u);
  EXPECT_EQ(server_->requests("/none"), 1u);
  EXPECT_EQ(server_->requests("/never"), 0u);
}

TEST_F(Fixtures, ServerSendsFilesWhole) {
  TempDir dir;
  const std::string bytes(3 * 1024 * 1024 + 7, 'z');
  server_->route("/f", ok_file(dir.file("f", bytes)));
  EXPECT_EQ(curl({https_url("/f")}).out, bytes);
}

TEST_F(Fixtures, LoopDeviceListsAsUsbStick) {
  KVIB_SKIP_UNLESS(Need::loop_devices);
  TempDir dir;
  std::string why;
  auto loop = LoopDevice::attach(dir.path() / "stick", 1 << 20, why);
  ASSERT_TRUE(loop) << why;
  const auto entry = usb_stick_entry(*loop, "SERIAL123", 16000000000);
  ASSERT_TRUE(entry.diskseq) << "the loop device has no disk sequence number";
  ASSERT_EQ(show_usb_sticks({entry}), "");
  auto disks = PlatformEnumerator().list();
  ASSERT_TRUE(disks);
  ASSERT_EQ(disks->size(), 1u);
  const auto& d = disks->front();
  EXPECT_EQ(d.identity.mac_bsd_name, loop->name());
  EXPECT_EQ(d.identity.diskseq, entry.diskseq);
  EXPECT_EQ(d.serial, "SERIAL123");
  EXPECT_EQ(d.size, 16000000000u);
  EXPECT_TRUE(d.is_usb);
  EXPECT_FALSE(d.is_system);

  ASSERT_EQ(make_sys_block_unlistable(), "");
  EXPECT_FALSE(PlatformEnumerator().list());
}

namespace fs = std::filesystem;

// Takes the cover off `at` when dropped, so that the folder below it can be removed.
struct Uncover {
  fs::path at;
  ~Uncover() { ::umount2(at.c_str(), MNT_DETACH); }
};

// A clone under the covered folder, its build inside it, a second build elsewhere below it.
TEST(Cover, KeepsTheCheckoutAndTheBuildsAtTheirPathsAndHidesTheRest) {
  KVIB_SKIP_UNLESS(Need::root, Need::mount_namespace);
  ASSERT_EQ(enter_private_mount_namespace(), "");
  TempDir top("kvib-cover");
  const fs::path checkout = top.path() / "src" / "zk", inner_build = checkout / "build",
                 other_build = top.path() / "out" / "build", user_tmp = top.path() / "user" / "0";
  for (const auto& dir : {inner_build, other_build, user_tmp, top.path() / "other"}) fs::create_directories(dir);
  write_file(checkout / "CMakeLists.txt", "project");
  write_file(inner_build / "app", "inner");
  write_file(other_build / "app", "other");
  write_file(user_tmp / "left", "old");
  write_file(top.path() / "other" / "planted", "x");
  ::chmod(user_tmp.c_str(), 0700);
  const std::optional<std::string> saved_tmpdir =
      std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
  ::setenv("TMPDIR", user_tmp.c_str(), 1);
  const linux::UniqueFd machine(::open(top.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));

  const std::string covered = cover_keeping(top.path(), 0755, {checkout, inner_build, other_build});
  Uncover uncover{top.path()};
  saved_tmpdir ? ::setenv("TMPDIR", saved_tmpdir->c_str(), 1) : ::unsetenv("TMPDIR");
  ASSERT_EQ(covered, "");

  EXPECT_EQ(read_file(checkout / "CMakeLists.txt"), "project");
  EXPECT_EQ(read_file(inner_build / "app"), "inner");
  EXPECT_EQ(read_file(other_build / "app"), "other");
  EXPECT_FALSE(fs::exists(top.path() / "other"));
  EXPECT_TRUE(fs::is_empty(user_tmp));
  EXPECT_EQ(fs::status(user_tmp).permissions(), fs::perms::owner_all);
  // The kept folders are the machine's own, not copies; what is made beside them is not.
  write_file(checkout / "made", "1");
  write_file(top.path() / "beside", "2");
  const fs::path below = "/proc/self/fd/" + std::to_string(machine.get());
  EXPECT_EQ(read_file(below / "src" / "zk" / "made"), "1");
  EXPECT_FALSE(fs::exists(below / "beside"));
  EXPECT_EQ(read_file(below / "user" / "0" / "left"), "old");

  // A folder that is the checkout, or lies inside it, is never covered.
  for (const auto& folder : {checkout, inner_build / "bin"})
    EXPECT_EQ(cover_keeping(folder, 0755, {checkout}),
              "cannot cover " + folder.string() + ": the checkout or the build is " + checkout.string());
}

// This checkout and build, wherever they are, through the covers the fixtures make.
TEST(Cover, ThisCheckoutAndBuildStayVisibleUnderTheCoveredSystemFolders) {
  KVIB_SKIP_UNLESS(Need::root, Need::mount_namespace);
  ASSERT_EQ(enter_private_mount_namespace(), "");
  ASSERT_EQ(cover_tmp(), "");
  for (const char* folder : {"/opt", "/run"}) ASSERT_EQ(cover_keeping_checkout(folder), "") << folder;
  const auto kept = checkout_folders();
  EXPECT_TRUE(fs::exists(kept[0] / "CMakeLists.txt")) << kept[0];
  EXPECT_TRUE(fs::exists(kept[1] / "CMakeCache.txt")) << kept[1];
  EXPECT_EQ(fs::status("/tmp").permissions(), fs::perms::all | fs::perms::sticky_bit);
}

}  // namespace
}  // namespace kvib::fixture
