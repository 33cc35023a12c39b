// The shared fixtures against the real programs that will meet them: curl against the local
// server, the platform disk list against the USB overlay.
#include <gtest/gtest.h>

#include "core/device/platform_enumerator.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/network_test.hpp"
#include "tests/support/loop_device.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_network.hpp"
#include "tests/support/usb_sticks.hpp"

namespace kvib::fixture {
namespace {

class Fixtures : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    if (!IsSkipped()) start_server();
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
  TempDir dir;
  std::string why;
  auto loop = LoopDevice::attach(dir.path() / "stick", 1 << 20, why);
  if (!loop) GTEST_SKIP() << why;
  ASSERT_EQ(show_usb_sticks({usb_stick_entry(*loop, "SERIAL123", 16000000000)}), "");
  auto disks = PlatformEnumerator().list();
  ASSERT_TRUE(disks);
  ASSERT_EQ(disks->size(), 1u);
  const auto& d = disks->front();
  EXPECT_EQ(d.identity.mac_bsd_name, loop->name());
  EXPECT_EQ(d.serial, "SERIAL123");
  EXPECT_EQ(d.size, 16000000000u);
  EXPECT_TRUE(d.is_usb);
  EXPECT_FALSE(d.is_system);

  ASSERT_EQ(make_sys_block_unlistable(), "");
  EXPECT_FALSE(PlatformEnumerator().list());
}

}  // namespace
}  // namespace kvib::fixture
