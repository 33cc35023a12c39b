// The write flow end to end on real parts: loop devices shown as USB sticks (the /sys/block
// overlay), the real helper socket-activated with the arguments of its generated unit, the
// application (or the write-body probe) at its installed path, and the shipping manifest and
// image from the local HTTPS server of the media host. Everything happens in the private mount
// and network namespaces of this test process, which its children inherit.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/catalog/builtin_images.hpp"
#include "core/confirm_gate.hpp"
#include "core/device/platform_enumerator.hpp"
#include "core/job.hpp"
#include "core/json.hpp"
#include "core/protocol.hpp"
#include "kvib/settings.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/installed_app.hpp"
#include "tests/support/polkit.hpp"
#include "tests/support/loop_device.hpp"
#include "tests/support/process.hpp"
#include "tests/support/requirements.hpp"
#include "tests/support/socket_activation.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_network.hpp"
#include "tests/support/usb_sticks.hpp"

namespace kvib {
namespace {

namespace fs = std::filesystem;
using fixture::Child;
using fixture::LoopDevice;
using fixture::Outcome;
using fixture::random_bytes;
using fixture::read_file;
using fixture::start_program;
using fixture::write_file;
using ::testing::StartsWith;

const fs::path app_program{std::string(settings::app_program)};
const fs::path helper_program{std::string(settings::helper_program)};
const std::string stick_serial = "E2ESTICK000001";
constexpr std::uint64_t shown_stick_size = 16000000000;
constexpr std::uint64_t lab_loop_size = 1 << 20;
// The stick's own room: the largest image of these tests and a tail that must stay untouched.
constexpr std::uint64_t stick_loop_size = (16 << 20) + (1 << 20);
constexpr char stick_fill = 'Z';
constexpr char lab_fill = 'L';

using fixture::sha256_hex;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// The shared stage: namespaces, the installed application, loop devices, the media server.
struct Stage {
  std::string skip;   // the machine lacks root or a kernel feature
  std::string error;  // the stage could not be built: every test fails with it
  std::unique_ptr<fixture::Polkit> polkit;
  std::unique_ptr<fixture::TempDir> work;
  std::unique_ptr<LoopDevice> stick, lab_a, lab_b;
  std::unique_ptr<fixture::HttpsServer> server;

  fs::path cache() const { return work->path() / "cache"; }
};
Stage* stage = nullptr;

std::string build_stage(Stage& s) {
  using fixture::Need;
  s.skip = fixture::lacking({Need::root, Need::mount_namespace, Need::network_namespace, Need::loop_devices});
  if (!s.skip.empty()) return {};
  std::string why;
  const fixture::TestNetwork* network = fixture::enter_test_network(why);
  if (!network) return why;
  if (auto e = fixture::install_application(fixture::this_build()); !e.empty()) return e;
  // Every write asks polkit, which says yes here.
  s.polkit = fixture::Polkit::start(fixture::built_polkit_policy(), fixture::PolkitRule::Yes,
                                    fixture::PolkitSetup::Running, why);
  if (!s.polkit) return why;
  s.work = std::make_unique<fixture::TempDir>("kvib-e2e");
  s.stick = LoopDevice::attach(s.work->path() / "stick.img", stick_loop_size, why, stick_fill);
  if (s.stick) s.lab_a = LoopDevice::attach(s.work->path() / "lab-a.img", lab_loop_size, why, lab_fill);
  if (s.lab_a) s.lab_b = LoopDevice::attach(s.work->path() / "lab-b.img", lab_loop_size, why, lab_fill);
  if (!s.lab_b) return why;
  s.server = fixture::HttpsServer::start(network->certs, why);
  if (!s.server) return why;
  return {};
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    stage = new Stage;
    stage->error = build_stage(*stage);
  }
  void TearDown() override { delete stage; }
};
[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// The disk list holds exactly these loop devices, each as a USB stick with a serial and a size.
struct ShownStick {
  const LoopDevice* loop;
  std::string serial;
  std::uint64_t size;
};
void show_sticks(const std::vector<ShownStick>& sticks) {
  std::vector<fixture::UsbStickEntry> entries;
  for (const auto& s : sticks) entries.push_back(fixture::usb_stick_entry(*s.loop, s.serial, s.size));
  ASSERT_EQ(fixture::show_usb_sticks(entries), "");
}

// The helper as its unit starts it: on demand by the service socket, with the installed unit's
// arguments, started again by the next connection once it has ended; stopped with the object.
class ActivatedHelper {
 public:
  ActivatedHelper() {
    const fs::path unit =
        fs::path(std::string(settings::systemd_unit_dir)) / (std::string(settings::helper_service_name) + ".service");
    std::string exec;
    std::ifstream in(unit);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("ExecStart=")) exec = line.substr(10);
    std::vector<std::string> command;
    std::istringstream words(exec);
    for (std::string w; words >> w;) command.push_back(w);
    EXPECT_EQ(command.empty() ? "" : command[0], helper_program.string()) << "the unit starts the installed helper";
    fs::remove(fixture::helper_socket_path());
    std::string why;
    activation_ = fixture::SocketActivation::start(fixture::helper_socket_path(), command, why);
    EXPECT_TRUE(activation_) << why;
  }
  // The helper running now, or -1.
  pid_t running() const { return activation_ ? activation_->running() : -1; }
  // Whether a connection has started the helper.
  bool started() const { return activation_ && !activation_->runs().empty(); }
  // Ends the service; answers what it printed.
  Outcome stop() { return activation_ ? activation_->stop() : Outcome{}; }

 private:
  std::unique_ptr<fixture::SocketActivation> activation_;
};

// `program` at the application's installed path: the only peer the helper answers.
void install_as_app(const fs::path& program) {
  fs::copy_file(program, app_program, fs::copy_options::overwrite_existing);
  ::chmod(app_program.c_str(), 0755);
}

std::vector<std::string> app_environment(std::string_view profile) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("KVIB_") && !std::string_view(*e).starts_with("XDG_CACHE_HOME="))
      env.emplace_back(*e);
  env.push_back("XDG_CACHE_HOME=" + stage->cache().string());
  env.push_back("KVIB_PROFILE=" + std::string(profile));
  return env;
}

Outcome run_app(std::vector<std::string> args, std::string_view profile = "purchaser") {
  return fixture::run_installed_app(args, app_environment(profile));
}


class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!stage->skip.empty()) GTEST_SKIP() << stage->skip;
    ASSERT_TRUE(stage->error.empty()) << stage->error;
    fs::remove_all(stage->cache());
    fs::create_directories(stage->cache());
    write_file(stage->stick->path(), std::string(stick_loop_size, stick_fill));
    for (const auto* lab : {stage->lab_a.get(), stage->lab_b.get()})
      write_file(lab->path(), std::string(lab_loop_size, lab_fill));
  }

  // Serves `image` under `name` and the manifest naming it.
  void publish(const std::string& name, const std::string& image) {
    name_ = name;
    image_ = image;
    sha256_ = sha256_hex(image);
    stage->server->route("/Zelkor/download/" + name, fixture::ok(image));
    json::Value iso = json::Value::object();
    iso["filename"] = name;
    iso["media_id"] = "37-N";
    iso["sha256"] = sha256_;
    iso["size"] = image.size();
    iso["url"] = fixture::https_url("/Zelkor/download/" + name);
    json::Value manifest = json::Value::object();
    manifest["artifacts"]["iso"] = iso;
    stage->server->route("/Zelkor/download/MANIFEST.json", fixture::ok(json::compact(manifest)));
  }
  fs::path cached() const { return stage->cache() / settings::app_id / name_; }

  // The stick holds the image and, after it, nothing but its old bytes.
  void expect_written() const {
    const std::string device = read_file(stage->stick->path());
    ASSERT_EQ(device.size(), stick_loop_size);
    EXPECT_TRUE(device.compare(0, image_.size(), image_) == 0) << "the image is on the stick";
    EXPECT_EQ(device.find_first_not_of(stick_fill, image_.size()), std::string::npos) << "the rest is untouched";
  }
  void expect_stick_untouched() const {
    EXPECT_EQ(read_file(stage->stick->path()), std::string(stick_loop_size, stick_fill));
  }

  std::string name_, image_, sha256_;
};

// The progress lines of a probe run with the download's sampled lines folded into one.
std::vector<std::string> progress_of(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (!line.starts_with("progress ")) continue;
    const std::string event = line.substr(9);
    const bool sample = event.starts_with(R"({"message":"イメージを取得しています…","percent":)") &&
                        event != R"({"message":"イメージを取得しています…","percent":0})";
    if (sample) {
      const auto v = json::parse(event);
      EXPECT_TRUE(v && (*v)["percent"].get<int>() <= 99) << event;
      continue;
    }
    out.push_back(event);
  }
  return out;
}

std::string answer_of(const std::vector<std::string>& lines) { return lines.empty() ? "" : lines.back(); }

TEST_F(EndToEnd, PurchaserWriteDownloadsWritesAndVerifies) {
  publish("zelkor-e2e.iso", random_bytes((3 << 20) + 2048, 1));
  show_sticks({{stage->stick.get(), stick_serial, shown_stick_size}});
  install_as_app(KVIB_WRITE_PROBE_PROGRAM);
  ActivatedHelper helper;

  const std::string answer = "answer " + json::compact(json::sorted_keys(json::Value{
                                             {"image_path", cached().string()},
                                             {"iso_identity_source", "shipping-manifest"},
                                             {"iso_sha256", sha256_},
                                             {"ok", true},
                                             {"usb_sha256", sha256_},
                                             {"write_started", true},
                                         }));
  const Outcome first = fixture::start_installed_app({stick_serial}, app_environment("purchaser")).finish();
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const auto lines = lines_of(first.out);
  EXPECT_EQ(progress_of(lines), (std::vector<std::string>{
                                    R"({"message":"公式ISO情報を確認しています…","percent":null})",
                                    R"({"message":"準備しています…","percent":null})",
                                    R"({"message":"イメージを取得しています…","percent":0})",
                                    R"({"message":"イメージを確認しています…","percent":99})",
                                    R"({"message":"イメージの準備が完了しました","percent":100})",
                                    R"({"message":"USBへ書き込んでいます…完了まで抜かないでください。","percent":null})",
                                    R"({"message":"完了しました","percent":100})",
                                }));
  EXPECT_EQ(answer_of(lines), answer);
  expect_written();

  // Again from the cache, onto a stick that was overwritten meanwhile.
  write_file(stage->stick->path(), std::string(stick_loop_size, stick_fill));
  const Outcome second = fixture::start_installed_app({stick_serial}, app_environment("purchaser")).finish();
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(lines_of(second.out), (std::vector<std::string>{
                                      R"(progress {"message":"公式ISO情報を確認しています…","percent":null})",
                                      R"(progress {"message":"準備しています…","percent":null})",
                                      R"(progress {"message":"イメージを確認しました","percent":100})",
                                      R"(progress {"message":"USBへ書き込んでいます…完了まで抜かないでください。","percent":null})",
                                      R"(progress {"message":"完了しました","percent":100})",
                                      answer,
                                  }));
  expect_written();
}

TEST_F(EndToEnd, WriteOnceWithSelectSerialWritesTheCachedImage) {
  publish("zelkor-e2e.iso", random_bytes((3 << 20) + 2048, 2));
  fs::create_directories(cached().parent_path());
  write_file(cached(), image_);
  show_sticks({{stage->stick.get(), stick_serial, shown_stick_size}});
  install_as_app(fixture::this_build().app);
  ActivatedHelper helper;

  const Outcome o = run_app({"--write-once", "--select-serial", stick_serial});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  const auto lines = lines_of(o.out);
  ASSERT_EQ(lines.size(), 1u) << o.out;
  const auto reply = json::parse(lines[0]);
  ASSERT_TRUE(reply) << lines[0];
  EXPECT_EQ((*reply)["evt"], "result");
  EXPECT_EQ((*reply)["ok"], true);
  EXPECT_EQ((*reply)["usb_sha256"], sha256_);
  EXPECT_EQ((*reply)["resolved_device"]["serial"], stick_serial);
  expect_written();
}

// The command line's refusals on the real disk list; the size bounds as the overlay shows them
// (whole sectors).
TEST_F(EndToEnd, WriteOnceRefusesOnTheLiveDiskList) {
  publish("zelkor-e2e.iso", random_bytes(1 << 20, 3));
  fs::create_directories(cached().parent_path());
  write_file(cached(), image_);
  install_as_app(fixture::this_build().app);
  ActivatedHelper helper;
  constexpr std::uint64_t max_stick = 274877906944;
  struct Case {
    const char* what;
    std::uint64_t shown_size;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"no serial", shown_stick_size, {"--write-once", "--select-serial"}, 4,
       "write-once error: purchaser write-once requires --select-serial <serial>\n"},
      {"a serial with a trailing blank", shown_stick_size, {"--write-once", "--select-serial", stick_serial + " "}, 4,
       "write-once error: selected USB serial not found: " + stick_serial + " \n"},
      {"one sector above 256 GiB", max_stick + 512, {"--write-once", "--select-serial", stick_serial}, 4,
       "write-once error: USB not eligible: TooLarge { size: 274877907456, max: 274877906944 }\n"},
      {"exactly 256 GiB", max_stick, {"--write-once", "--select-serial", stick_serial}, 0, ""},  // writes: last
  };
  for (const auto& c : cases) {
    show_sticks({{stage->stick.get(), stick_serial, c.shown_size}});
    const Outcome o = run_app(c.args);
    EXPECT_EQ(o.status, c.status) << c.what << ": " << o.err;
    EXPECT_EQ(o.err, c.err) << c.what;
    if (c.status == 0)
      expect_written();
    else
      expect_stick_untouched();
  }
}

// What the list dims for its serial nobody writes: a table of sticks with the gate's reason for
// the first row with the picked serial, what --write-once then does, and what the helper answers
// a write of that stick sent by hand, past the command line's own checks.
TEST_F(EndToEnd, WhatTheListDimsForItsSerialNobodyWrites) {
  publish("zelkor-e2e.iso", random_bytes(1 << 20, 5));
  fs::create_directories(cached().parent_path());
  write_file(cached(), image_);
  const LoopDevice* const one = stage->lab_a.get();
  const LoopDevice* const other = stage->lab_b.get();
  const std::string no_serial(confirm_gate::reason_no_serial);
  const std::string shared(confirm_gate::reason_shared_serial);
  struct Case {
    const char* what;
    std::vector<ShownStick> sticks;
    std::string serial;
    std::string gate;  // the row's reason, empty when it is eligible
    int status;        // --write-once's exit status and standard error
    std::string err;
    std::string helper;  // "ok", or the error code of the helper's answer
  } cases[] = {
      {"no serial at all", {{one, "", shown_stick_size}}, "", no_serial, 4, "write-once error: " + no_serial + "\n",
       "device_identity_mismatch"},
      {"blanks for a serial", {{one, " \t ", shown_stick_size}}, " \t ", no_serial, 4,
       "write-once error: " + no_serial + "\n", "device_identity_mismatch"},
      {"twins of one size", {{one, "TWINSERIAL01", shown_stick_size}, {other, "TWINSERIAL01", shown_stick_size}},
       "TWINSERIAL01", shared, 4, "write-once error: " + shared + "\n", "device_ambiguous"},
      {"one serial on two sizes", {{one, "PAIRSERIAL01", shown_stick_size}, {other, "PAIRSERIAL01", 2 * shown_stick_size}},
       "PAIRSERIAL01", "", 0, "", "ok"},
      {"a serial of its own", {{one, stick_serial, shown_stick_size}}, stick_serial, "", 0, "", "ok"},
  };
  const std::string blank(lab_loop_size, lab_fill);
  for (const auto& c : cases) {
    for (const auto* loop : {one, other}) write_file(loop->path(), blank);
    show_sticks(c.sticks);
    // The disk that every one of them looks up: the first listed with the serial.
    const auto listed = PlatformEnumerator{}.list();
    ASSERT_TRUE(listed) << c.what;
    const auto first = std::find_if(listed->begin(), listed->end(), [&](const auto& d) { return d.serial == c.serial; });
    ASSERT_NE(first, listed->end()) << c.what;
    const LoopDevice* const target = "/dev/" + first->identity.mac_bsd_name.value_or("") == one->path() ? one : other;
    const auto holds_image = [&] { return read_file(target->path()) == image_; };
    const auto others_untouched = [&] {
      return read_file((target == one ? other : one)->path()) == blank;
    };

    install_as_app(fixture::this_build().app);
    {
      ActivatedHelper helper;
      const Outcome gate = run_app({"--confirm-gate", "--select-serial", c.serial});
      const auto shown = json::parse(gate.out);
      ASSERT_TRUE(shown && (*shown)["selected"].is_object()) << c.what << ": " << gate.out << gate.err;
      const auto& reason = (*shown)["selected"]["reason_ja"];
      EXPECT_EQ(reason.is_null() ? "" : reason.get<std::string>(), c.gate) << c.what;
      EXPECT_EQ(gate.status, c.gate.empty() ? 0 : 3) << c.what;

      const Outcome o = run_app({"--write-once", "--select-serial", c.serial});
      EXPECT_EQ(o.status, c.status) << c.what << ": " << o.err;
      EXPECT_EQ(o.err, c.err) << c.what;
      EXPECT_EQ(holds_image(), c.status == 0) << c.what;
      EXPECT_TRUE(others_untouched()) << c.what;
      EXPECT_EQ(helper.started(), c.status == 0) << c.what << ": the helper is asked only for a stick the list offers";
    }

    write_file(target->path(), blank);
    WriteJob job;
    job.job_id = "kvib-purchaser-by-hand";
    job.image_path = cached();
    job.expected_sha256 = sha256_;
    job.expected_size = image_.size();
    job.write_mode = job::raw_dd_hybrid;
    job.target = first->identity;
    job.confirmed_label = first->display_name();
    const auto request = protocol::request_to_json(HelperRequest{1, HelperCommand{HelperCommand::Write{job}}});
    ASSERT_TRUE(request) << request.error();
    json::Value envelope = json::Value::object();
    envelope["json"] = *request;
    install_as_app(KVIB_TEST_PEER_PROGRAM);
    ActivatedHelper helper;
    const Outcome sent =
        run_app({fixture::helper_socket_path().string(), "send:" + json::compact(envelope), "recv"});
    const auto packet = json::parse(sent.out);
    ASSERT_TRUE(packet && packet->contains("json")) << c.what << ": " << sent.out << sent.err;
    const auto event = protocol::parse_event((*packet)["json"].get<std::string>());
    ASSERT_TRUE(event && event->result()) << c.what << ": " << sent.out;
    const auto* result = event->result();
    EXPECT_EQ(result->ok ? "ok" : std::string(wire_name(result->error.value_or(ErrorCode::Protocol))), c.helper)
        << c.what << ": " << result->message.value_or("");
    EXPECT_EQ(holds_image(), c.helper == "ok") << c.what;
    EXPECT_TRUE(others_untouched()) << c.what;
  }
}

// The lab write finds the designated stick by serial and size; the built-in digests are stand-ins
// here, so the helper's own image check refuses the image.
TEST_F(EndToEnd, LabWriteOnceNeedsExactlyOneDesignatedStick) {
  const ActiveIso builtin = catalog::active_iso_for(Profile::Lab);
  const fs::path image = stage->work->path() / builtin.filename;
  write_file(image, "");
  fs::resize_file(image, builtin.size);
  install_as_app(fixture::this_build().app);
  const std::string designated(settings::test_stick_serial);
  const std::string lab_disk(lab_loop_size, lab_fill);

  {
    show_sticks({{stage->lab_a.get(), designated, settings::test_stick_size},
                 {stage->lab_b.get(), designated, settings::test_stick_size}});
    ActivatedHelper helper;
    const Outcome o = run_app({"--write-once", "--image", image.string()}, "lab");
    EXPECT_EQ(o.status, 4);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "write-once error: designated USB count 2 (need 1). serial KVIBTRANSIT00001\n");
    // Only the helper opens a disk, and nothing connected: it was never started.
    EXPECT_FALSE(helper.started());
    EXPECT_EQ(read_file(stage->lab_a->path()), lab_disk);
    EXPECT_EQ(read_file(stage->lab_b->path()), lab_disk);
  }

  show_sticks({{stage->lab_a.get(), designated, settings::test_stick_size}});
  ActivatedHelper helper;
  const Outcome o = run_app({"--write-once", "--image", image.string()}, "lab");
  EXPECT_EQ(o.status, 2);
  const auto lines = lines_of(o.out);
  ASSERT_EQ(lines.size(), 1u) << o.out;
  EXPECT_THAT(lines[0], StartsWith(R"({"evt":"result","ok":false,"error":"image_hash_mismatch",)"));
  EXPECT_THAT(o.err, StartsWith("write failed: Some(ImageHashMismatch) Some(\"image hash mismatch: expected " +
                                builtin.sha256 + ", actual "));
  EXPECT_EQ(read_file(stage->lab_a->path()), lab_disk);
}

// The helper dies while it writes: the flow answers one error, and the next write, which the
// socket starts the helper again for, goes through.
TEST_F(EndToEnd, HelperKilledDuringTheWrite) {
  publish("zelkor-e2e-large.iso", random_bytes(16 << 20, 4));
  fs::create_directories(cached().parent_path());
  write_file(cached(), image_);
  show_sticks({{stage->stick.get(), stick_serial, shown_stick_size}});
  install_as_app(KVIB_WRITE_PROBE_PROGRAM);
  ActivatedHelper helper;
  {
    Child probe = fixture::start_installed_app({stick_serial}, app_environment("purchaser"));
    // The helper has the stick open from the copy to the end of the read-back.
    pid_t writing = -1;
    for (int i = 0; i < 20000 && writing < 0; ++i) {
      const pid_t pid = helper.running();
      std::error_code ec;
      for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; pid > 0 && !ec && it != end;
           it.increment(ec))
        if (fs::read_symlink(it->path(), ec) == stage->stick->path()) writing = pid;
      if (writing < 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_GT(writing, 0) << "the helper never opened the stick";
    ::kill(writing, SIGKILL);
    const Outcome o = probe.finish();
    EXPECT_EQ(o.status, 1) << o.out;
    const auto lines = lines_of(o.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), StartsWith("error ")) << "one clear error";
    EXPECT_EQ(o.out.find("完了しました"), std::string::npos);
  }
  const Outcome again = fixture::start_installed_app({stick_serial}, app_environment("purchaser")).finish();
  EXPECT_EQ(again.status, 0) << again.out;
  expect_written();
}

// A process's state letter and start time from /proc/PID/stat; none once it is gone.
struct ProcStat {
  char state = '?';
  std::string start_time;
};
std::optional<ProcStat> proc_stat(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  if (f.size() < 20) return std::nullopt;
  return ProcStat{f[0][0], f[19]};  // fields 3 and 22
}

// The curl that one of `pid`'s threads started, or -1.
pid_t curl_child_of(pid_t pid) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::istringstream words(read_file(it->path() / "children"));
    for (pid_t child; words >> child;)
      if (read_file("/proc/" + std::to_string(child) + "/comm") == "curl\n") return child;
  }
  return -1;
}

// The write body is killed while curl downloads the image: curl ends with it (within a second),
// the partial file stays behind, and the next write removes it, downloads again and writes.
TEST_F(EndToEnd, CurlEndsWithTheWriteBodyThatStartedIt) {
  const std::string image = random_bytes(3 << 20, 7);
  // About five seconds for the whole image: time to kill the body in the middle of it.
  publish("zelkor-e2e-slow.iso", image);
  stage->server->route("/Zelkor/download/" + name_, fixture::in_slow_pieces(image, 64 << 10, std::chrono::milliseconds(100)));
  const fs::path partial = fs::path(cached()).replace_extension("iso.partial");
  show_sticks({{stage->stick.get(), stick_serial, shown_stick_size}});
  install_as_app(KVIB_WRITE_PROBE_PROGRAM);
  ActivatedHelper helper;

  for (const int signal : {SIGKILL, SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    fs::remove(partial);
    Child probe = fixture::start_installed_app({stick_serial}, app_environment("purchaser"));
    pid_t curl = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      if (fs::file_size(partial, ec) > 0 && !ec) curl = curl_child_of(probe.pid());
      if (curl > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(curl, 0) << "within 30 s no curl of the write body was downloading into " << partial;
    const auto curl_started = proc_stat(curl);
    ASSERT_TRUE(curl_started);
    ASSERT_EQ(::kill(probe.pid(), signal), 0);
    const Outcome o = probe.finish();
    EXPECT_EQ(o.status, 128 + signal) << o.out;

    // Gone: no such process, a zombie, or another process under a reused number.
    const auto gone = [&] {
      const auto now = proc_stat(curl);
      return !now || now->state == 'Z' || now->start_time != curl_started->start_time;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!gone() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(gone()) << "curl " << curl << " still runs a second after the write body ended";
    if (!gone()) ::kill(curl, SIGKILL);
    EXPECT_TRUE(fs::exists(partial)) << "the killed download leaves its partial file";
    expect_stick_untouched();
  }

  const Outcome again = fixture::start_installed_app({stick_serial}, app_environment("purchaser")).finish();
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(read_file(cached()), image);
  EXPECT_FALSE(fs::exists(partial));
  expect_written();
}

// The image changes after the flow verified it: the helper hashes it again and refuses.
TEST_F(EndToEnd, ImageReplacedAfterAcquisitionIsRefused) {
  publish("zelkor-e2e.iso", random_bytes((3 << 20) + 2048, 5));
  fs::create_directories(cached().parent_path());
  write_file(cached(), image_);
  const std::string other = random_bytes(image_.size(), 6);
  const fs::path swap = cached().parent_path() / "swap.bin";
  write_file(swap, other);
  show_sticks({{stage->stick.get(), stick_serial, shown_stick_size}});
  install_as_app(KVIB_WRITE_PROBE_PROGRAM);
  ActivatedHelper helper;

  const Outcome o = fixture::start_installed_app({stick_serial, "--replace-at-write", swap.string(), cached().string()},
                                  app_environment("purchaser"))
                        .finish();
  EXPECT_EQ(o.status, 1) << o.out;
  const auto lines = lines_of(o.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "error write failed: Some(ImageHashMismatch) Some(\"image hash mismatch: expected " +
                              sha256_ + ", actual " + sha256_hex(other) + "\")");
  EXPECT_EQ(o.out.find("完了しました"), std::string::npos);
  expect_stick_untouched();
}

}  // namespace
}  // namespace kvib
