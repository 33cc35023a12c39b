// The shared fixtures against the real programs that will meet them: curl against the local
// server, the platform disk list against the USB overlay; and the covers of system folders, which
// must never hide the checkout or the build.
#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "core/device/platform_enumerator.hpp"
#include "kvib/settings.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/installed_app.hpp"
#include "tests/support/polkit.hpp"
#include "tests/support/network_test.hpp"
#include "tests/support/loop_device.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/process.hpp"
#include "tests/support/requirements.hpp"
#include "tests/support/socket_activation.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_network.hpp"
#include "tests/support/usb_sticks.hpp"
#include "tests/support/wait.hpp"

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

// A listing held at a stick waits there until let go, then lists it with its size; one that is
// waiting when the hold is dropped goes on without the stick.
TEST_F(Fixtures, AHeldListingWaitsAtTheStickUntilLetGo) {
  UsbStickEntry entry;
  entry.name = "kvibheld";
  entry.dev = "259:950";
  entry.size = 16000000000;
  entry.serial = "HELD00000001";
  ASSERT_EQ(show_usb_sticks({entry}), "");
  for (const bool let_go : {true, false}) {
    SCOPED_TRACE(let_go ? "let go" : "dropped");
    std::string why;
    auto held = HeldListing::hold(entry, why);
    ASSERT_TRUE(held) << why;
    std::atomic<bool> listed = false;
    std::expected<std::vector<DeviceCandidate>, Error> disks;
    std::thread listing([&] {
      disks = PlatformEnumerator().list();
      listed = true;
    });
    EXPECT_TRUE(held->wait_until_reached(std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(listed) << "the listing goes on while held";
    if (let_go) held->release();
    held.reset();
    listing.join();
    ASSERT_TRUE(disks);
    if (let_go) {
      ASSERT_EQ(disks->size(), 1u);
      EXPECT_EQ(disks->front().serial, "HELD00000001");
      EXPECT_EQ(disks->front().size, 16000000000u);
    } else {
      EXPECT_EQ(disks->size(), 0u);
    }
  }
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

// What a test hands a stranger (uid 65534) lies where the stranger may reach it, whatever TMPDIR
// is: below it when others may enter every folder above it, else below /tmp. The stranger's own
// shell runs the copy by its path (setpriv alone would still find it with root's rights).
TEST(ReachableCopy, AStrangerRunsItWhateverTheTemporaryFolder) {
  KVIB_SKIP_UNLESS(Need::root);
  TempDir open("kvib-open", "/tmp"), private_("kvib-private", "/tmp");
  ::chmod(open.path().c_str(), 0755);
  const fs::path inside_private = private_.path() / "tmp";
  fs::create_directory(inside_private);
  ::chmod(inside_private.c_str(), 0755);
  const char* saved = std::getenv("TMPDIR");
  struct Restore {
    std::optional<std::string> tmpdir;
    ~Restore() { tmpdir ? ::setenv("TMPDIR", tmpdir->c_str(), 1) : ::unsetenv("TMPDIR"); }
  } restore{saved ? std::optional<std::string>(saved) : std::nullopt};
  struct Case {
    const char* what;
    fs::path tmpdir, parent;
  } cases[] = {
      {"a TMPDIR others may enter", open.path(), open.path()},
      {"a TMPDIR inside a folder only root may enter", inside_private, "/tmp"},
  };
  for (const auto& c : cases) {
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    const ReachableCopy copy("/bin/true");
    EXPECT_EQ(copy.path().parent_path().parent_path(), c.parent) << c.what;
    const Outcome o = start_program("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                                         "/bin/sh", "-c", "\"$0\"", copy.path().string()})
                          .finish();
    EXPECT_EQ(o.status, 0) << c.what << ": " << o.err;
  }
}

// ---- the checkout's own files, whatever package is installed ---------------------------------

// The text of the first `<message>` of a policy file.
std::string message_of(const std::string& policy) {
  const auto at = policy.find("<message>");
  if (at == std::string::npos) return "";
  const auto start = at + 9;
  return policy.substr(start, policy.find("</message>", start) - start);
}

// The machine as the package of an older checkout leaves it: its policy, with a message of its
// own, among the machine's actions (and one more action the fixture must keep), made in this
// test's mount namespace over the real folder.
void plant_older_policy(const TempDir& dir, const std::string& older) {
  const fs::path actions = dir.path() / "actions";
  fs::create_directories(actions);
  std::error_code ec;
  for (const auto& a : fs::directory_iterator("/usr/share/polkit-1/actions", ec))
    fs::copy_file(a.path(), actions / a.path().filename(), fs::copy_options::overwrite_existing);
  write_file(actions / built_polkit_policy().filename(), older);
  write_file(actions / "com.example.kvibtest.kept.policy",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<policyconfig>\n  <action id=\"com.example.kvibtest.kept\">\n"
             "    <description>kept</description>\n    <message>A machine's own action</message>\n"
             "    <defaults><allow_any>no</allow_any><allow_inactive>no</allow_inactive><allow_active>no</allow_active></defaults>\n"
             "  </action>\n</policyconfig>\n");
  ASSERT_EQ(::mount(actions.c_str(), "/usr/share/polkit-1/actions", nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
}

// An installed package of this checkout or an older one puts its copy of the policy where the
// fixture takes the machine's actions from: polkitd sees this build's policy in its place, and
// the machine's other actions beside it.
TEST(Polkit, TheBuildsPolicyReplacesAnInstalledOneOfTheSameName) {
  KVIB_SKIP_UNLESS(Need::root, Need::mount_namespace);
  ASSERT_EQ(enter_private_mount_namespace(), "");
  const std::string built = read_file(built_polkit_policy());
  const std::string message = message_of(built);
  ASSERT_FALSE(message.empty()) << built_polkit_policy();
  std::string older = built;
  older.replace(older.find(message), message.size(), "An older checkout's message");
  TempDir dir("kvib-polkit-test");
  ASSERT_NO_FATAL_FAILURE(plant_older_policy(dir, older));

  std::string why;
  const auto polkit = Polkit::start(built_polkit_policy(), PolkitRule::No, PolkitSetup::Running, why);
  ASSERT_TRUE(polkit) << why;
  EXPECT_EQ(read_file(fs::path("/usr/share/polkit-1/actions") / built_polkit_policy().filename()), built);
  const Outcome action = run({"/usr/bin/pkaction", "--verbose", "--action-id", std::string(settings::write_action)});
  EXPECT_EQ(action.status, 0) << action.err;
  EXPECT_NE(action.out.find("  message: "), std::string::npos) << action.out;
  EXPECT_NE(action.out.find(" " + message + "\n"), std::string::npos) << action.out;
  EXPECT_EQ(action.out.find("An older checkout's message"), std::string::npos) << action.out;
  const Outcome kept = run({"/usr/bin/pkaction", "--action-id", "com.example.kvibtest.kept"});
  EXPECT_EQ(kept.status, 0) << "the machine's other actions are kept: " << kept.err;
}

// The same file, by device and inode.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether this test program runs contained in a pid namespace of its own (contain.hpp): it is
// then pid 2, and pid 1 is its own init, a fork of this very program.
bool contained() { return ::getpid() == 2 && same_file("/proc/1/exe", "/proc/self/exe"); }

// pkcheck's status for the write action and process `pid`, asking the user.
Child pkcheck_for(pid_t pid) {
  return start_program("/usr/bin/pkcheck", {"--action-id", std::string(settings::write_action), "--process",
                                            std::to_string(pid), "--allow-user-interaction"});
}

// A process of uid 65534 to ask polkit about (root is always authorized), running once answered.
Child stranger_process() {
  Child subject = start_program("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                                     "/usr/bin/sleep", "60"});
  wait_for([&] { return read_file("/proc/" + std::to_string(subject.pid()) + "/comm") == "sleep\n"; });
  return subject;
}

// A chroot elsewhere on the machine that configures polkitd runs its postinst's
// `start-stop-daemon --stop --exec /usr/lib/polkit-1/polkitd`, with a /proc that shows every
// process. Here it runs in this test program's own pid namespace, where it can see and signal
// nothing but the test's processes, from the mount namespace of that namespace's init, which has
// none of the fixture's mounts. It stops a polkitd run from the machine's program (on a bus of
// its own), and never the fixture's: that one still answers, and the fixture saw no end.
TEST(Polkit, ItsPolkitdOutlivesAStopOfTheMachinesPolkitd) {
  KVIB_SKIP_UNLESS(Need::root, Need::mount_namespace);
  // Anywhere else start-stop-daemon would reach the machine's own polkitd.
  if (!contained()) GTEST_SKIP() << "the test program is not contained in a pid namespace of its own";
  ASSERT_EQ(enter_private_mount_namespace(), "");
  std::string why;
  const auto polkit = Polkit::start(built_polkit_policy(), PolkitRule::No, PolkitSetup::Running, why);
  ASSERT_TRUE(polkit) << why;
  const std::string other_bus = "unix:path=/run/kvib-other-bus";
  const auto on_other_bus = [&](const std::string& name) {
    const Outcome o = run({"/usr/bin/dbus-send", "--bus=" + other_bus, "--print-reply", "--dest=org.freedesktop.DBus",
                           "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name});
    return o.status == 0 && o.out.find("boolean true") != std::string::npos;
  };
  Child bus = start_program("/usr/bin/dbus-daemon", {"--system", "--nofork", "--nopidfile", "--address=" + other_bus});
  ASSERT_TRUE(wait_for([&] { return on_other_bus("org.freedesktop.DBus"); })) << "the second bus did not start";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + other_bus);
  Child machines = start_program("/usr/lib/polkit-1/polkitd", {"--no-debug"}, env);
  ASSERT_TRUE(wait_for([&] { return on_other_bus("org.freedesktop.PolicyKit1"); }))
      << "the machine's polkitd did not come on its bus";
  const auto fixtures = polkit->polkitd_pids();
  EXPECT_EQ(fixtures.size(), 1u) << "the fixture's polkitd runs from its copy";

  const Outcome stop = run({"/usr/bin/nsenter", "--mount=/proc/1/ns/mnt", "--", "/usr/sbin/start-stop-daemon",
                            "--stop", "--oknodo", "--quiet", "--exec", "/usr/lib/polkit-1/polkitd"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(machines.finish(std::chrono::seconds(5)).status, 128 + SIGTERM) << "the machine's polkitd was not stopped";
  Child subject = stranger_process();
  const Outcome answered = pkcheck_for(subject.pid()).finish();
  EXPECT_EQ(answered.status, 1) << "the fixture's polkit did not answer no: " << answered.err;
  ::kill(subject.pid(), SIGKILL);
  EXPECT_EQ(polkit->unexpected_end(), "");
  EXPECT_EQ(polkit->polkitd_pids(), fixtures);
  ::kill(bus.pid(), SIGTERM);
  bus.finish();
}

// A polkitd that ends during the test without the test stopping it is noticed, and the failure
// says so; one the test stops is not.
TEST(Polkit, NoticesItsPolkitdEndingUnstopped) {
  KVIB_SKIP_UNLESS(Need::root, Need::mount_namespace);
  ASSERT_EQ(enter_private_mount_namespace(), "");
  std::string why;
  auto polkit = Polkit::start(built_polkit_policy(), PolkitRule::No, PolkitSetup::Running, why);
  ASSERT_TRUE(polkit) << why;
  const auto pids = polkit->polkitd_pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(polkit->unexpected_end(), "");
  ::kill(pids[0], SIGKILL);
  std::string noticed;
  EXPECT_TRUE(wait_for([&] { return !(noticed = polkit->unexpected_end()).empty(); }));
  EXPECT_EQ(noticed, "the fixture's polkitd (pid " + std::to_string(pids[0]) +
                         ") ended during the test, which did not stop it: signal 9");

  polkit.reset();
  polkit = Polkit::start(built_polkit_policy(), PolkitRule::No, PolkitSetup::Running, why);
  ASSERT_TRUE(polkit) << why;
  EXPECT_TRUE(polkit->stop_polkitd());
  EXPECT_EQ(polkit->unexpected_end(), "");
}

// The agent the tests answer for a person plays each answer as polkit reports a person's:
// authenticated is yes, a dismissed dialog is "dismissed", and with no agent there is nobody to
// ask. A bus that starts polkitd on demand starts the fixture's copy again once it has ended.
TEST(Polkit, TheAnsweringAgentAnswersAsAPersonWould) {
  KVIB_SKIP_UNLESS(Need::root, Need::mount_namespace);
  ASSERT_EQ(enter_private_mount_namespace(), "");
  std::string why;
  auto polkit = Polkit::start(built_polkit_policy(), PolkitRule::AuthenticateSelf, PolkitSetup::OnDemand, why);
  ASSERT_TRUE(polkit) << why;
  enum class Person { Absent, Yes, Dismiss };
  struct Case {
    const char* what;
    Person person;
    int status;  // pkcheck's
  } cases[] = {
      {"authenticated", Person::Yes, 0},
      {"dismissed", Person::Dismiss, 3},
      {"no agent", Person::Absent, 2},
  };
  // The subject's user must authenticate as themselves.
  Child subject = stranger_process();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<AnsweringAgent> agent;
    if (c.person != Person::Absent) {
      agent = AnsweringAgent::start(subject.pid(), why);
      ASSERT_TRUE(agent) << why;
    }
    Child asking = pkcheck_for(subject.pid());
    if (agent) {
      ASSERT_TRUE(agent->wait_until_asked()) << agent->said();
      EXPECT_TRUE(c.person == Person::Yes ? agent->answer_yes() : agent->dismiss()) << agent->said();
    }
    const Outcome o = asking.finish();
    EXPECT_EQ(o.status, c.status) << o.err;
  }
  ASSERT_TRUE(polkit->stop_polkitd());
  EXPECT_EQ(pkcheck_for(subject.pid()).finish().status, 2) << "no polkitd started again for the question";
  EXPECT_EQ(polkit->polkitd_pids().size(), 1u);
  ::kill(subject.pid(), SIGKILL);
}

// Whatever an installed package put at the programs' and units' paths, the installation the
// tests use holds this build's programs and units, and nothing else of the package.
TEST(InstalledApplication, IsThisBuildsWhateverPackageIsInstalled) {
  KVIB_SKIP_UNLESS(Need::root, Need::mount_namespace);
  ASSERT_EQ(enter_private_mount_namespace(), "");
  const fs::path app(std::string(settings::app_program)), helper(std::string(settings::helper_program)),
      units(std::string(settings::systemd_unit_dir));
  const std::string id(settings::app_id);
  for (const fs::path& folder : {fs::path("/") / *std::next(app.begin()), units})
    ASSERT_EQ(cover_keeping_checkout(folder), "") << folder;
  for (const fs::path& file : {app, helper, units / (id + ".helper.socket"), units / (id + ".helper.service"),
                               units / (id + ".helper.old.service")}) {
    fs::create_directories(file.parent_path());
    write_file(file, "# an older checkout's " + file.filename().string() + "\n");
  }

  ASSERT_EQ(install_application(this_build()), "");
  const BuiltFiles built = this_build();
  EXPECT_TRUE(read_file(app) == read_file(built.app)) << app;
  EXPECT_TRUE(read_file(helper) == read_file(built.helper)) << helper;
  std::vector<std::string> installed;
  for (const auto& unit : fs::directory_iterator(units)) {
    installed.push_back(unit.path().filename().string());
    EXPECT_EQ(read_file(unit.path()), read_file(built.unit_dir / unit.path().filename())) << unit.path();
  }
  std::sort(installed.begin(), installed.end());
  EXPECT_EQ(installed, (std::vector<std::string>{id + ".helper.service", id + ".helper.socket"}));
}

// ---- nothing outlives a test ---------------------------------------------------------------------

// Whether the loop device `name` is bound to a file (ENXIO: it is not).
bool bound(const std::string& name) {
  const linux::UniqueFd fd(::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  loop_info64 info{};
  return fd && ::ioctl(fd.get(), LOOP_GET_STATUS64, &info) == 0;
}

// Waits up to 5 s for `done`.
template <class Done>
bool within_5s(Done done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The device detaches itself when its last descriptor closes: when the fixture is dropped, and
// when the process that holds it is killed before any teardown can run.
TEST(LoopDeviceFixture, DetachesWhenDroppedOrWhenItsProcessIsKilled) {
  KVIB_SKIP_UNLESS(Need::root, Need::loop_devices);
  TempDir dir("kvib-loop-test");
  std::string why;
  auto loop = LoopDevice::attach(dir.path() / "dropped", 1 << 20, why);
  ASSERT_TRUE(loop) << why;
  const std::string dropped = loop->name();
  EXPECT_TRUE(bound(dropped));
  loop.reset();
  EXPECT_TRUE(within_5s([&] { return !bound(dropped); })) << dropped << " is still bound";

  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    std::string child_why;
    auto held = LoopDevice::attach(dir.path() / "killed", 1 << 20, child_why);
    const std::string name = held ? held->name() : "";
    (void)!::write(report[1], name.data(), name.size());
    ::close(report[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  char name[64] = {};
  const ssize_t got = ::read(report[0], name, sizeof name - 1);
  ::close(report[0]);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_GT(got, 0) << "the child attached no loop device";
  EXPECT_TRUE(within_5s([&] { return !bound(name); })) << name << " is still bound after its holder was killed";
}

// The pids of the processes whose command line holds `marker`.
std::vector<pid_t> processes_marked(const std::string& marker) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_file(entry.path() / "cmdline").find(marker) != std::string::npos) found.push_back(std::stoi(pid));
  }
  return found;
}

// A contained program (kvib_contained, as ctest runs every test) that is killed takes with it
// what it started, a daemon that left its session and its parent included.
TEST(Contained, NothingAKilledTestProgramStartedOutlivesIt) {
  KVIB_SKIP_UNLESS(Need::root);
  // The marker is made of two arguments, so only the daemon's own command line holds it whole.
  const std::string first = "kvib-contained-marker-",
                    second = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string marker = first + second;
  // The daemon: a shell in a session of its own whose parent has gone.
  const std::string script = "(setsid sh -c \"while :; do sleep 1; done # $1$2\" &) ; exec sleep 600";
  Child program = start_program(KVIB_CONTAINED_PROGRAM, {"/bin/sh", "-c", script, "sh", first, second});
  ASSERT_TRUE(within_5s([&] { return !processes_marked(marker).empty(); })) << "the daemon did not start";
  ::kill(program.pid(), SIGKILL);
  EXPECT_EQ(program.finish().status, 128 + SIGKILL);
  EXPECT_TRUE(within_5s([&] { return processes_marked(marker).empty(); })) << "the daemon outlived its test program";
}

// The contained program ends as its command did: its exit status, or the signal that ended it.
TEST(Contained, EndsAsItsCommandEnded) {
  EXPECT_EQ(start_program(KVIB_CONTAINED_PROGRAM, {"/bin/sh", "-c", "exit 3"}).finish().status, 3);
  EXPECT_EQ(start_program(KVIB_CONTAINED_PROGRAM, {"/bin/sh", "-c", "kill -SEGV $$"}).finish().status, 128 + SIGSEGV);
  const Outcome o = start_program(KVIB_CONTAINED_PROGRAM, {"/bin/sh", "-c", "echo out; echo err >&2"}).finish();
  EXPECT_EQ(o.out, "out\n");
  EXPECT_EQ(o.err, "err\n");
}

// A child that does not end is killed at the deadline, and the outcome says what was waited for.
TEST(ChildFixture, AChildThatDoesNotEndIsKilledAtItsDeadline) {
  const auto started = std::chrono::steady_clock::now();
  const Outcome o = start_program("/bin/sleep", {"30"}).finish(std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(o.status, 128 + SIGKILL);
  EXPECT_EQ(o.err, "[test fixture] /bin/sleep did not end within 300 ms: killed\n");
  EXPECT_EQ(start_program("/bin/sh", {"-c", "exit 4"}).finish(std::chrono::seconds(5)).status, 4);
}

// The socket activation as systemd does it for an Accept=no socket: each start gets the listener
// as descriptor 3 and the variables naming its own pid, a command that ends is started again
// while a connection waits (one that never accepts leaves it waiting), and a sixth start within
// 10 s ends the activation, as systemd's start limit fails the socket unit.
TEST(SocketActivationFixture, StartsTheCommandAgainForAWaitingConnectionUpToTheStartLimit) {
  TempDir dir;
  const auto socket = dir.path() / "service.sock";
  std::string why;
  auto activation = SocketActivation::start(
      socket, {"/bin/sh", "-c", "echo \"$$ $LISTEN_PID $LISTEN_FDS $(readlink /proc/$$/fd/3 | cut -c1-8)\""}, why);
  ASSERT_TRUE(activation) << why;
  EXPECT_TRUE(activation->runs().empty()) << "started before anyone connected";
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_TRUE(wait_until_listening(socket));
  ASSERT_TRUE(activation->wait_until_ended(4, std::chrono::seconds(10)));
  EXPECT_TRUE(wait_for([&] { return activation->hit_start_limit(); }, std::chrono::seconds(10)));
  const auto runs = activation->runs();
  const Outcome o = activation->stop();
  ASSERT_EQ(runs.size(), 5u) << o.out;
  std::string expected;
  for (const auto& run : runs) {
    EXPECT_EQ(run.status, 0);
    expected += std::to_string(run.pid) + " " + std::to_string(run.pid) + " 1 socket:[\n";
  }
  EXPECT_EQ(o.out, expected);
  EXPECT_EQ(o.status, 1) << "the start limit ends the activation";
}

}  // namespace
}  // namespace kvib::fixture
