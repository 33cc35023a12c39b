// The helper program's start-up, run as a child process: which write backend each combination
// of switches and environment gives (seen through the answer to one write request) and every
// refusal at start.
#include <gtest/gtest.h>

#include "helper/test_fixture.hpp"
#include "tests/support/loop_device.hpp"
#include "tests/support/requirements.hpp"
#include "kvib/settings.hpp"

namespace kvib::test {
namespace {

// Size listed for the purchaser's stick; the row-9 cases pass it as --expect-size when only the
// serial should decide the answer.
constexpr std::uint64_t purchaser_size = 8000000000;
// Every job names an image that does not exist, so a real-write backend that passes preflight
// stops with this error text.
const std::string missing_image_text = "I/O error: No such file or directory";
const std::string mismatch_text = "device identity does not match the confirmed target";
const std::string stopped_text = "write prepared; raw device open is not enabled";

// The loop device is shared by the suite through static members set up once; each test gets only
// its own TempDir, in which each write writes its fixture.
class HelperStart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Allocated with new so they live across all tests; the loop's backing file is inside
    // loop_dir_, which is why TearDownTestSuite deletes the loop first.
    loop_dir_ = new TempDir("kvib-helper-loop");
    // A failed attach leaves loop_ null with the reason in why_; SetUp reports it after the skip
    // check, so a machine without root or loop devices skips instead of failing.
    loop_ = fixture::LoopDevice::attach(loop_dir_->path() / "backing.img", 1 << 20, why_).release();
  }
  static void TearDownTestSuite() {
    delete loop_;
    delete loop_dir_;
    loop_ = nullptr;
    loop_dir_ = nullptr;
  }
  void SetUp() override {
    KVIB_SKIP_UNLESS(fixture::Need::root, fixture::Need::loop_devices);
    ASSERT_TRUE(loop_) << "no loop device to name in the fixture: " << why_;
  }

  // The designated stick, a purchaser's stick and the lab work SSD, all on one loop device that
  // no case opens: the image of every job is missing, so a backend that gets as far as the
  // image check stops there.
  DeviceCandidate designated() const {
    // Lab rules with real writes accept only this stick: its serial and size come from the
    // settings, and its kernel name is the shared loop device's.
    return usb_stick(std::string(settings::test_stick_serial), settings::test_stick_size, loop_->name());
  }
  DeviceCandidate purchasers() const { return usb_stick("4C530001230921", purchaser_size, loop_->name()); }

  // One write request for `target` against a fixture that lists the three sticks.
  HelperEvent::Result write_to(const DeviceCandidate& target, std::vector<std::string> args,
                               const std::vector<std::string>& env, Outcome* outcome = nullptr) {
    const auto fixture = write_fixture(dir_, {designated(), purchasers()});
    // The fixture goes first, so each row's own switches follow it; a later --fixture in a row
    // would be ignored, since only the first one is read.
    args.insert(args.begin(), {"--fixture", fixture.string()});
    // A missing image, a 64-character digest and size 4096; the image is never reached by the dry
    // backends or by preflight refusals.
    const auto job = job_for(target, dir_.path() / "missing.iso", std::string(64, 'a'), 4096);
    // The request is one line on standard input, and the answer is read from standard output.
    Outcome o = run_helper(args, env, write_request(job) + "\n");
    // A refused write is still an answer: the helper exits 0 with nothing on standard error.
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    if (outcome) *outcome = o;
    return read_result(o.out);
  }

  static TempDir* loop_dir_;
  static fixture::LoopDevice* loop_;
  static std::string why_;
  TempDir dir_;
};
TempDir* HelperStart::loop_dir_ = nullptr;
fixture::LoopDevice* HelperStart::loop_ = nullptr;
std::string HelperStart::why_;

// What a write answers: the error's wire name and message, or "ok".
std::string answer_of(const HelperEvent::Result& r) {
  if (r.ok) return "ok";
  // A failed result without an error code shows as "?" followed by its message, which is empty if
  // absent.
  return std::string(r.error ? wire_name(*r.error) : "?") + ": " + r.message.value_or("");
}

// Cases name their target by kind; the sticks themselves are built inside the loop from the shared
// loop device.
enum class Target { Designated, Purchasers };

TEST_F(HelperStart, BackendTableRowsShowInTheAnswerToAWrite) {
  // Three answers tell the backends apart: the dry backend stops before the device, preflight's
  // identity check gives the mismatch, and a real-write backend that passes preflight reaches the
  // missing image.
  const std::string stopped = "write_stopped_before_device_open: " + stopped_text;
  const std::string mismatch = "device_identity_mismatch: " + mismatch_text;
  const std::string image_check = "protocol: " + missing_image_text;  // real writes reached the image
  // The exact designated serial, so the lab rows' --expect-serial matches it; a trailing blank
  // makes it a mismatch, as the start refusals show.
  const std::string serial(settings::test_stick_serial);
  struct Case {
    const char* row;
    std::vector<std::string> args;
    std::vector<std::string> env;
    Target target;
    std::string answer;
  } cases[] = {
      // Real writes off: the dry forms stop before the device, or refuse in preflight.
      {"2 purchaser dry", {"--purchaser"}, {}, Target::Purchasers, stopped},
      {"2 by ZELKOR_KVIB_PURCHASER", {}, {"ZELKOR_KVIB_PURCHASER=1"}, Target::Purchasers, stopped},
      {"2 by KVIB_PROFILE any case", {}, {"KVIB_PROFILE=PURCHASER"}, Target::Purchasers, stopped},
      {"3 lab dry refuses other sticks", {}, {}, Target::Purchasers, mismatch},
      {"3 lab dry, designated stick", {}, {}, Target::Designated, stopped},
      {"3 KVIB_PROFILE=lab is lab", {}, {"KVIB_PROFILE=lab"}, Target::Purchasers, mismatch},
      {"3 lab switches do not count", {}, {"KVIB_LAB_MODE=purchaser"}, Target::Purchasers, mismatch},
      {"3 PURCHASER=true is off", {}, {"ZELKOR_KVIB_PURCHASER=true"}, Target::Purchasers, mismatch},
      {"3 ALLOW_REAL_WRITE=yes is off", {}, {"ZELKOR_KVIB_ALLOW_REAL_WRITE=yes"}, Target::Designated, stopped},
      {"3 ALLOW_REAL_WRITE='1 ' is off", {}, {"ZELKOR_KVIB_ALLOW_REAL_WRITE=1 "}, Target::Designated, stopped},
      {"3 --expect-serial ignored when dry", {"--expect-serial", "X"}, {}, Target::Designated, stopped},
      // Lab rules with real writes: only the designated stick, always at the designated size.
      {"5 designated", {"--allow-real-write", "--expect-serial", serial}, {}, Target::Designated, image_check},
      {"5 size 1 ignored", {"--allow-real-write", "--expect-serial", serial, "--expect-size", "1"}, {},
       Target::Designated, image_check},
      {"5 by environment", {}, {"ZELKOR_KVIB_ALLOW_REAL_WRITE=1", "ZELKOR_KVIB_EXPECT_SERIAL=" + serial},
       Target::Designated, image_check},
      {"5 refuses other sticks", {"--allow-real-write", "--expect-serial", serial}, {}, Target::Purchasers,
       mismatch},
      // Purchaser rules with real writes.
      {"7 no expectations", {"--allow-real-write", "--purchaser"}, {}, Target::Purchasers, image_check},
      {"7 by environment", {}, {"ZELKOR_KVIB_ALLOW_REAL_WRITE=1", "ZELKOR_KVIB_PURCHASER=1"},
       Target::Purchasers, image_check},
      {"8 serial without size dropped", {"--allow-real-write", "--purchaser", "--expect-serial", "OTHER"}, {},
       Target::Purchasers, image_check},
      {"8 size without serial dropped", {"--allow-real-write", "--purchaser", "--expect-size", "1000"}, {},
       Target::Purchasers, image_check},
      {"9 serial trimmed", {"--allow-real-write", "--purchaser", "--expect-serial", " 4C530001230921\t",
                            "--expect-size", std::to_string(purchaser_size)}, {}, Target::Purchasers, image_check},
      {"9 size is an expectation", {"--allow-real-write", "--purchaser", "--expect-serial", "4C530001230921",
                                    "--expect-size", "1000"}, {}, Target::Purchasers, mismatch},
      {"9 serial is an expectation", {"--allow-real-write", "--purchaser", "--expect-serial", "OTHER",
                                      "--expect-size", std::to_string(purchaser_size)}, {}, Target::Purchasers,
       mismatch},
      {"9 option size that does not parse falls back to the variable",
       {"--allow-real-write", "--purchaser", "--expect-serial", "OTHER", "--expect-size", "12abc"},
       {"ZELKOR_KVIB_EXPECT_SIZE=+" + std::to_string(purchaser_size)}, Target::Purchasers, mismatch},
      {"8 option size -1 and no variable: size absent",
       {"--allow-real-write", "--purchaser", "--expect-serial", "OTHER", "--expect-size", "-1"}, {},
       Target::Purchasers, image_check},
      {"8 empty ZELKOR_KVIB_EXPECT_SERIAL is unset",
       {"--allow-real-write", "--purchaser", "--expect-size", "1000"}, {"ZELKOR_KVIB_EXPECT_SERIAL="},
       Target::Purchasers, image_check},
  };
  for (const auto& c : cases) {
    const auto target = c.target == Target::Designated ? designated() : purchasers();
    // Each call writes the fixture again and runs a fresh helper process, so no row's switches or
    // environment carry into the next.
    EXPECT_EQ(answer_of(write_to(target, c.args, c.env)), c.answer) << "row " << c.row;
  }
}

TEST_F(HelperStart, DryAnswerCarriesTheResolvedDevice) {
  const auto r = write_to(purchasers(), {"--purchaser"}, {});
  // Even a dry write that stops before the device reports which listed device it resolved the
  // target to.
  ASSERT_TRUE(r.resolved_device.has_value());
  EXPECT_EQ(r.resolved_device->serial, "4C530001230921");
  // The identity field named mac_bsd_name carries the disk's kernel name here, the shared loop
  // device's.
  EXPECT_EQ(r.resolved_device->identity.mac_bsd_name, loop_->name());
}

TEST_F(HelperStart, RefusalsAtStartPrintOneHelperErrorLine) {
  // An empty fixture, valid for the cases that must fail on their transport switch instead.
  const auto fixture = write_fixture(dir_, {});
  // The malformed fixtures: a byte that is not UTF-8, an object where an array is expected, text
  // after the array, and an entry without its identity member.
  write_file(dir_.path() / "latin1.json", "[\"caf\xE9\"]");
  write_file(dir_.path() / "object.json", "{}");
  write_file(dir_.path() / "trailing.json", "[] x");
  write_file(dir_.path() / "lacking.json",
             R"([{"id":"a","vendor":"v","product":"p","serial":"s","size":1,"bus":"usb","is_system":false,"is_usb":true}])");
  const std::string serial(settings::test_stick_serial);
  const std::string lab_ssd(settings::lab_ssd_serial);
  // A sink path that need not exist: these starts are refused before the sink is used.
  const std::string sink = (dir_.path() / "sink.img").string();
  // The second case shows that a switch taken as --sink's value by the pairing still counts as
  // --allow-real-write; the third, that the environment's real-write switch conflicts with --sink
  // too, ahead of the missing fixture.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  } cases[] = {
      {{"--sink", sink, "--allow-real-write"}, {}, "--sink and --allow-real-write cannot be used together"},
      {{"--sink", "--allow-real-write"}, {}, "--sink and --allow-real-write cannot be used together"},
      {{"--sink", sink, "--fixture", (dir_.path() / "none.json").string()}, {"ZELKOR_KVIB_ALLOW_REAL_WRITE=1"},
       "--sink and --allow-real-write cannot be used together"},
      {{"--fixture", (dir_.path() / "none.json").string()}, {}, "No such file or directory"},
      {{"--fixture", dir_.path().string()}, {}, "Is a directory"},
      {{"--fixture", (dir_.path() / "latin1.json").string()}, {}, "stream did not contain valid UTF-8"},
      {{"--fixture", (dir_.path() / "object.json").string()}, {}, "invalid type: map, expected a sequence"},
      {{"--fixture", (dir_.path() / "trailing.json").string()}, {}, "parse error at line 1, column 4: syntax error while parsing value - invalid literal; last read: "
       "'[] x'; expected end of input"},
      {{"--fixture", (dir_.path() / "lacking.json").string()}, {}, "missing field `identity` at `[0]`"},
      {{"--allow-real-write"}, {}, "--allow-real-write requires --expect-serial"},
      {{"--allow-real-write", "--expect-size", "1000"}, {}, "--allow-real-write requires --expect-serial"},
      {{"--allow-real-write", "--expect-serial", serial + " "}, {}, mismatch_text},
      {{"--allow-real-write", "--expect-serial", "OTHER"}, {}, mismatch_text},
      {{"--allow-real-write", "--expect-serial", ""}, {"ZELKOR_KVIB_EXPECT_SERIAL=" + serial}, mismatch_text},
      {{"--allow-real-write", "--purchaser", "--expect-serial", " \t", "--expect-size", "1000"}, {},
       mismatch_text},
      {{"--allow-real-write", "--purchaser", "--expect-serial", "S", "--expect-size", "0"}, {}, mismatch_text},
      {{"--allow-real-write", "--purchaser", "--expect-serial", " " + lab_ssd + " ", "--expect-size", "1000"},
       {}, mismatch_text},
      {{"--fixture", fixture.string(), "--listen-pipe", "p"}, {}, "named pipe listen is Windows-only"},
      {{"--fixture", fixture.string(), "--listen-xpc", "--listen-pipe", "p"}, {},
       "named pipe listen is Windows-only"},
  };
  for (const auto& c : cases) {
    // Empty standard input: every case must be refused at start, before any request is read.
    const Outcome o = run_helper(c.args, c.env, "");
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    // Start-up refusals exit 1 with exactly one "helper error: " line and no output on standard
    // output.
    EXPECT_EQ(o.status, 1) << shown;
    EXPECT_EQ(o.err, "helper error: " + c.err + "\n") << shown;
    EXPECT_EQ(o.out, "") << shown;
  }
}

TEST_F(HelperStart, SwitchesFoundByAdjacentPairs) {
  const auto stick = purchasers();
  const auto fixture = write_fixture(dir_, {stick});
  const auto job = job_for(stick, dir_.path() / "missing.iso", std::string(64, 'a'), 4096);
  // A validate request is answered ok only when the fixture that lists the stick is read; the live
  // list lacks the stick, so preflight answers the mismatch.
  const std::string request = validate_request(job) + "\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string answer;
  } cases[] = {
      {"the fixture lists the stick", {"--fixture", fixture.string()}, "ok"},
      {"the first --fixture is read", {"--fixture", fixture.string(), "--fixture", "/nonexistent"}, "ok"},
      // Last in place, --fixture has no value: the live list, which has no such stick.
      {"--fixture last counts as absent", {"--fixture"}, "device_identity_mismatch: " + mismatch_text},
      {"--fixture=path is not the option", {"--fixture=" + fixture.string()},
       "device_identity_mismatch: " + mismatch_text},
      {"--listen-pipe last is ignored", {"--fixture", fixture.string(), "--listen-pipe"}, "ok"},
      {"unknown switches are ignored", {"--verbose", "--fixture", fixture.string(), "stray"}, "ok"},
  };
  for (const auto& c : cases) {
    // No environment: only the arguments decide, and every case starts, including those with stray
    // or value-less switches.
    const Outcome o = run_helper(c.args, {}, request);
    EXPECT_EQ(o.status, 0) << c.what << ": " << o.err;
    EXPECT_EQ(answer_of(read_result(o.out)), c.answer) << c.what;
  }
}

}  // namespace
}  // namespace kvib::test
