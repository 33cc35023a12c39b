/*
 * Exercises the helper's dispatcher against fakes: a disk source that counts its listings and a
 * backend that records each job it receives, so every case checks both the answer and which stages
 * ran. Requests go in either as built values through dispatch or as JSON text through
 * dispatch_json_with_writer. Answers are compared as one-line summaries or as exact JSON. The
 * default write_job of a backend, the real-device backend's refusal and the write phase ordinals
 * are checked at the end.
 */
#include "core/helper.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/device/mock_enumerator.hpp"
#include "core/elevate.hpp"
#include "core/json.hpp"
#include "tests/support/temp_dir.hpp"

namespace kvib {
namespace {

// A digest of valid length that the test image "abc" does not hash to, so it drives the
// hash-mismatch cases.
const std::string image_sha256(64, 'a');

// A USB, non-system candidate with fixed model details; tests vary only the serial and the BSD
// name, and two sticks with different serials count as different disks to re-validation.
DeviceCandidate usb_stick(std::string serial, std::string bsd_name = "sdb") {
  DeviceIdentity id = DeviceIdentity::make(serial, "SanDisk", "Ultra", 16'008'609'792, Bus::Usb, false);
  id.vendor_id = 0x0781;
  id.product_id = 0x5581;
  id.mac_bsd_name = std::move(bsd_name);
  return DeviceCandidate::from_identity(std::move(id));
}

const DeviceCandidate stick = usb_stick("S1");

// A job aimed at `stick` as the page confirmed it: the same disk, but without its BSD name.
WriteJob stick_job() {
  WriteJob job;
  job.job_id = "j1";
  // The image path does not exist: the recording backend never opens it, and the real-device
  // backend test relies on it never being read.
  job.image_path = "/nonexistent/image.iso";
  job.expected_sha256 = image_sha256;
  job.expected_size = 100;
  job.write_mode = "raw-dd-hybrid";
  job.target = stick.identity;
  // Dropping the BSD name lets the tests see the dispatcher put the live disk's name, sdb, back
  // into the job and into the answer.
  job.target.mac_bsd_name.reset();
  job.confirmed_label = stick.display_name();
  job.dry_run = false;
  return job;
}

HelperRequest validate(WriteJob job) { return {1, {HelperCommand::Validate{std::move(job)}}}; }
HelperRequest write(WriteJob job) { return {1, {HelperCommand::Write{std::move(job)}}}; }
HelperRequest cancel() { return {1, {HelperCommand::Cancel{}}}; }
HelperRequest at_version(std::uint32_t v, HelperRequest r) {
  r.v = v;
  return r;
}
// Takes a plain function pointer, so only captureless lambdas can be passed as the change.
WriteJob with(WriteJob job, void (*change)(WriteJob&)) {
  change(job);
  return job;
}

// A disk source that counts its listings and answers a fixed list or a fixed error.
class CountingSnapshot final : public DeviceSnapshot {
 public:
  explicit CountingSnapshot(std::expected<std::vector<DeviceCandidate>, Error> answer)
      : answer_(std::move(answer)) {}
  // list is const, so the count lives in a mutable field; the same fixed answer comes back on
  // every call.
  std::expected<std::vector<DeviceCandidate>, Error> list() const override {
    ++lists;
    return answer_;
  }
  mutable int lists = 0;

 private:
  std::expected<std::vector<DeviceCandidate>, Error> answer_;
};

// A backend that records what reaches it, sends every progress value it can, and answers a fixed
// digest or error from `write_job`.
class RecordingBackend final : public WriteBackend {
 public:
  RecordingBackend(std::uint8_t kind, std::expected<std::string, Error> answer)
      : kind_(kind), answer_(std::move(answer)) {}
  std::uint8_t kind() const override {
    ++kinds;
    return kind_;
  }
  // The dispatcher goes through write_job only; reaching this overload fails the test.
  std::expected<std::string, Error> write_and_verify(const WriteJob&, std::span<const std::byte>,
                                                     const CancelFlag&, const ProgressSink&) override {
    ADD_FAILURE() << "the dispatcher calls only kind and write_job";
    return std::unexpected(Error::Io("unexpected"));
  }
  std::expected<std::string, Error> write_job(const WriteJob& job, const CancelFlag& cancel,
                                              const ProgressSink& progress) override {
    received.push_back(job);
    // Records the cancel flag as the backend first sees it, which a dispatched write expects to be
    // false.
    cancel_at_start = cancel.load(std::memory_order_acquire);
    // Sends every phase, Cancelled included, to show that the dispatcher's sink swallows them and
    // its only answer is the single result event.
    for (WritePhase phase : {WritePhase{WritePhase::CheckingImage{}}, WritePhase{WritePhase::Writing{1, 2}},
                             WritePhase{WritePhase::Written{}}, WritePhase{WritePhase::Verifying{}},
                             WritePhase{WritePhase::Verified{}}, WritePhase{WritePhase::Cancelled{}}})
      progress(phase);
    return answer_;
  }

  mutable int kinds = 0;
  std::vector<WriteJob> received;
  std::optional<bool> cancel_at_start;

 private:
  std::uint8_t kind_;
  std::expected<std::string, Error> answer_;
};

// The answer in one line: "ok" or "error <code> <message>", then the resolved device's BSD
// name and the read-back digest when present.
std::string summary(const HelperEvent& event) {
  const auto* r = event.result();
  // Non-result events are rendered whole, so a wrong event type shows up in the failure message.
  if (r == nullptr) return "not a result: " + render(event);
  std::string out = r->ok ? "ok" : "error";
  if (r->error) out += " " + std::string(wire_name(*r->error));
  if (r->message) out += " \"" + *r->message + "\"";
  // A resolved device without a BSD name prints device=?, so the summary shows whether the live
  // disk, which has one, was returned.
  if (r->resolved_device) out += " device=" + r->resolved_device->identity.mac_bsd_name.value_or("?");
  if (r->usb_sha256) out += " sha=" + *r->usb_sha256;
  return out;
}

// The summary of a write stopped by the real-device backend, before the device= part that such an
// answer also carries.
const std::string stopped = "error write_stopped_before_device_open \"write prepared; raw device open is not enabled\"";

// Each row gives a request, the live list, the backend's kind and answer, the expected summary,
// and how many listings and write_job calls must happen. Rows follow the dispatcher's checks in
// order. Version, command and shape fail with no listing. Listing and re-validation failures come
// before the dry-run refusal, and that refusal comes before the kind refusal. Only past all of
// these does write_job run.
TEST(Dispatch, EveryAnswerOfTheFailureTable) {
  // Both rejected disks keep serial S1, so they match the job's identity and only the flag decides
  // the answer.
  DeviceCandidate system_disk = usb_stick("S1");
  system_disk.is_system = true;
  DeviceCandidate not_usb = usb_stick("S1");
  not_usb.is_usb = false;
  const std::vector<DeviceCandidate> one{stick};

  struct Case {
    const char* name;
    HelperRequest request;
    std::expected<std::vector<DeviceCandidate>, Error> live;
    // Kind 1 is refused with real_write_not_enabled; kind 2 is the real-device backend's; kind 0
    // passes through to write_job.
    std::uint8_t kind;
    // A plain string here is a read-back digest, returned as usb_sha256 on success.
    std::expected<std::string, Error> backend;
    std::string answer;
    int lists, writes;  // listings made, write_job calls
  } cases[] = {
      {"version", at_version(2, cancel()), one, 0, "d", "error protocol \"unsupported v=2\"", 0, 0},
      {"version before the job", at_version(0, write(stick_job())), one, 0, "d",
       "error protocol \"unsupported v=0\"", 0, 0},
      {"cancel", cancel(), one, 0, "d",
       "error protocol \"cancel has no in-flight job in this dispatch\"", 0, 0},
      {"shape", write(with(stick_job(), [](WriteJob& j) { j.job_id = ""; })), one, 0, "d",
       "error protocol \"helper protocol error: job_id is empty\"", 0, 0},
      {"shape of validate", validate(with(stick_job(), [](WriteJob& j) { j.expected_size = 0; })), one, 0,
       "d", "error protocol \"helper protocol error: expected_size is 0\"", 0, 0},
      {"listing", write(stick_job()), std::unexpected(Error::Io("sysfs unreadable")), 0, "d",
       "error protocol \"I/O error: sysfs unreadable\"", 1, 0},
      {"gone", write(stick_job()), std::vector<DeviceCandidate>{}, 0, "d",
       "error device_gone \"device disappeared before revalidation\"", 1, 0},
      {"other disk", write(stick_job()), std::vector{usb_stick("S2")}, 0, "d",
       "error device_identity_mismatch \"device identity does not match the confirmed target\"", 1, 0},
      {"twice", validate(stick_job()), std::vector{stick, stick}, 0, "d",
       "error device_ambiguous \"more than one device matches the weak identity\"", 1, 0},
      {"system", write(stick_job()), std::vector{system_disk}, 0, "d",
       "error rejected_system \"refused: system or internal disk\"", 1, 0},
      {"not usb", write(stick_job()), std::vector{not_usb}, 0, "d",
       "error rejected_not_usb \"refused: not a USB disk\"", 1, 0},
      {"validate ignores dry_run", validate(stick_job()), one, 0, "d", "ok device=sdb", 1, 0},
      {"dry run", write(with(stick_job(), [](WriteJob& j) { j.dry_run = true; })), one, 0, "d",
       "error protocol \"write refused: job.dry_run is true\"", 1, 0},
      {"dry run before kind 1", write(with(stick_job(), [](WriteJob& j) { j.dry_run = true; })), one, 1,
       "d", "error protocol \"write refused: job.dry_run is true\"", 1, 0},
      {"re-validation before dry run", write(with(stick_job(), [](WriteJob& j) { j.dry_run = true; })),
       std::vector<DeviceCandidate>{}, 1, "d",
       "error device_gone \"device disappeared before revalidation\"", 1, 0},
      {"dry run mismatch", write(with(stick_job(), [](WriteJob& j) { j.dry_run = true; })),
       std::vector{usb_stick("S2")}, 1, "d",
       "error device_identity_mismatch \"device identity does not match the confirmed target\"", 1, 0},
      {"kind 1", write(stick_job()), one, 1, "d",
       "error real_write_not_enabled \"real USB write is not enabled (P2c-4 not approved)\"", 1, 0},
      {"stopped before open", write(stick_job()), one, 2, std::unexpected(Error::WriteStoppedBeforeDeviceOpen()),
       stopped + " device=sdb", 1, 1},
      {"backend error", write(stick_job()), one, 2, std::unexpected(Error::VerifyMismatch("aa", "bb")),
       "error verify_mismatch \"write verify mismatch: expected aa, actual bb\"", 1, 1},
      {"backend Io", write(stick_job()), one, 0, std::unexpected(Error::Io("No space left on device")),
       "error protocol \"I/O error: No space left on device\"", 1, 1},
      {"written", write(stick_job()), one, 0, "0123abcd", "ok device=sdb sha=0123abcd", 1, 1},
  };
  for (auto& c : cases) {
    CountingSnapshot devices(c.live);
    RecordingBackend backend(c.kind, c.backend);
    auto event = helper::dispatch(c.request, devices, backend);
    ASSERT_TRUE(event) << c.name;
    EXPECT_EQ(summary(*event), c.answer) << c.name;
    EXPECT_EQ(devices.lists, c.lists) << c.name;
    EXPECT_EQ(int(backend.received.size()), c.writes) << c.name;
    // When the request fails before listing, the backend's kind must not have been asked either.
    if (c.lists == 0) {
      EXPECT_EQ(backend.kinds, 0) << c.name;
    }
  }
}

TEST(Dispatch, BackendGetsTheLiveIdentityAndNoDryRun) {
  // The other disk comes first and has BSD name sdc, so the backend must get the matching stick's
  // identity, not the first entry.
  CountingSnapshot devices(std::vector{usb_stick("S0", "sdc"), stick});
  RecordingBackend backend(write::real_device_kind, "d1");
  auto event = helper::dispatch(write(stick_job()), devices, backend);

  ASSERT_EQ(backend.received.size(), 1u);
  WriteJob expected = stick_job();
  expected.target = stick.identity;  // with the BSD name "sdb" that the request lacked
  expected.dry_run = false;
  EXPECT_EQ(backend.received[0], expected);
  // The dispatcher's own cancel flag starts clear, and nothing else can set it.
  EXPECT_EQ(backend.cancel_at_start, false);
  EXPECT_EQ(event->result()->resolved_device, stick) << "the live disk, as listed";
}

TEST(Dispatch, ResultEventsCarryOnlyTheirKeys) {
  CountingSnapshot devices(std::vector{stick});
  // The real-device backend stops this write before opening the device, so the write case gives
  // the one failure that still carries resolved_device.
  RealDeviceBackend real;
  json::Value device;
  to_json(device, stick);
  const std::string device_json = json::compact(device);
  // Optional fields left unset are absent from the JSON: the failure has no usb_sha256, and the
  // success has neither error nor message.
  EXPECT_EQ(protocol::event_to_json(*helper::dispatch(write(stick_job()), devices, real)),
            R"({"evt":"result","ok":false,"error":"write_stopped_before_device_open",)"
            R"("message":"write prepared; raw device open is not enabled","resolved_device":)" +
                device_json + "}");
  EXPECT_EQ(protocol::event_to_json(*helper::dispatch(validate(stick_job()), devices, real)),
            R"({"evt":"result","ok":true,"resolved_device":)" + device_json + "}");
}

TEST(DispatchJson, AnyTextGetsOneResult) {
  CountingSnapshot devices(std::vector{stick});
  RealDeviceBackend real;
  // Builds the job's JSON from stick_job with dry_run overridden, so the JSON route can be tested
  // with either flag.
  auto job_text = [](bool dry_run) {
    auto value = job::to_json_value(stick_job());
    (*value)["dry_run"] = dry_run;
    return json::compact(*value);
  };
  struct Case {
    std::string text;
    std::string answer;
  } cases[] = {
      {R"({"v":1,"cmd":"write","job":)" + job_text(false) + "}", stopped + " device=sdb"},
      {R"({"v":1,"cmd":"validate","job":)" + job_text(true) + "}", "ok device=sdb"},
      {R"({"v":1,"cmd":"cancel"})", "error protocol \"cancel has no in-flight job in this dispatch\""},
      {R"({"v":2,"cmd":"cancel"})", "error protocol \"helper protocol error: unsupported protocol v=2\""},
      {R"({"v":1,"cmd":"format"})",
       "error protocol \"helper protocol error: unknown variant `format`, expected one of `validate`, "
       "`write`, `cancel` at `cmd`\""},
      {*elevate::elevation_ping_json(),
       "error device_identity_mismatch \"device identity does not match the confirmed target\""},
  };
  // An unsupported version is caught while the text is read, so its message differs from the one
  // dispatch gives a built request. The elevation ping, whose target is no real disk, fails
  // re-validation with device_identity_mismatch.
  for (const auto& c : cases)
    EXPECT_EQ(summary(helper::dispatch_json_with_writer(c.text, devices, real)), c.answer) << c.text;

  // Empty text, non-JSON, truncated JSON, a JSON array and a lone byte that is not valid UTF-8
  // must each still yield one protocol failure with the protocol error prefix.
  for (std::string_view text : {"", "not json", "{\"v\":1", "[]", "\xff"}) {
    auto event = helper::dispatch_json_with_writer(text, devices, real);
    ASSERT_NE(event.result(), nullptr);
    EXPECT_FALSE(event.result()->ok);
    EXPECT_EQ(event.result()->error, ErrorCode::Protocol);
    EXPECT_TRUE(event.result()->message->starts_with("helper protocol error: ")) << *event.result()->message;
  }
}

// A file sink in miniature: keeps the bytes it is given, so the default write_job can be seen
// loading and checking the image before it hands the bytes on.
class KeepingBackend final : public WriteBackend {
 public:
  // Only write_and_verify is overridden, so calling write_job runs the base class's default, which
  // is what the next test checks.
  std::uint8_t kind() const override { return write::file_sink_kind; }
  std::expected<std::string, Error> write_and_verify(const WriteJob&, std::span<const std::byte> image,
                                                     const CancelFlag&, const ProgressSink&) override {
    // Copies the bytes, so the test can later check whether anything reached the sink.
    kept.emplace(reinterpret_cast<const char*>(image.data()), image.size());
    return "readback";
  }
  std::optional<std::string> kept;
};

TEST(DefaultWriteJob, LoadsAndChecksTheImageFirst) {
  // A name of its own: a contained test program is pid 2 of its namespace, as every other one.
  const fixture::TempDir dir("kvib-helper-test");
  const auto path = dir.path() / "image";
  std::ofstream(path) << "abc";
  // The digest the three-byte image must match for the first case to reach the sink.
  const std::string abc_sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  CancelFlag cancel{false};
  const ProgressSink none = [](const WritePhase&) {};
  struct Case {
    std::string sha256;
    std::uint64_t size;
    std::string answer;
  } cases[] = {
      {abc_sha256, 3, "readback kept=abc"},
      {image_sha256, 3, "image hash mismatch: expected " + image_sha256 + ", actual " + abc_sha256},
      {abc_sha256, 4, "size mismatch: expected 4, actual 3"},
  };
  // The first case passes both checks and returns the sink's digest; the others fail one check
  // each, the wrong size being 4 against the file's 3 bytes.
  for (const auto& c : cases) {
    KeepingBackend backend;
    WriteJob job = stick_job();
    job.image_path = path;
    job.expected_sha256 = c.sha256;
    job.expected_size = c.size;
    // Called directly, without the dispatcher, so the default write_job's checks are seen on their
    // own.
    auto got = backend.write_job(job, cancel, none);
    EXPECT_EQ(got ? *got + " kept=" + backend.kept.value_or("none") : got.error().display(), c.answer);
    if (!got) {
      // A failed check must stop before write_and_verify is reached.
      EXPECT_FALSE(backend.kept) << "no write after a failed check";
    }
  }

  // Through the dispatcher a bad image answers with its own code.
  CountingSnapshot devices(std::vector{stick});
  KeepingBackend backend;
  WriteJob job = stick_job();
  job.image_path = path;
  // The size now matches, but the expected digest is still the one from stick_job. The hash check
  // therefore fails, and the answer keeps its own code, image_hash_mismatch, rather than protocol.
  job.expected_size = 3;
  EXPECT_EQ(summary(*helper::dispatch(write(job), devices, backend)),
            "error image_hash_mismatch \"image hash mismatch: expected " + image_sha256 + ", actual " +
                abc_sha256 + "\"");
}

TEST(RealDeviceBackend, StopsBeforeTouchingAnything) {
  RealDeviceBackend real;
  CancelFlag cancel{false};
  int progress_calls = 0;
  const ProgressSink count = [&](const WritePhase&) { ++progress_calls; };
  // Three zero bytes: write_and_verify is given an image but still refuses.
  const std::byte image[3] = {};
  EXPECT_EQ(real.kind(), 2);
  EXPECT_EQ(real.write_job(stick_job(), cancel, count).error(), Error::WriteStoppedBeforeDeviceOpen())
      << "the image path does not exist: it is never read";
  EXPECT_EQ(real.write_and_verify(stick_job(), image, cancel, count).error(),
            Error::WriteStoppedBeforeDeviceOpen());
  // No phase is reported by either call.
  EXPECT_EQ(progress_calls, 0);
}

TEST(WritePhase, OrdinalsAreTheEnumerationOrder) {
  // Ordinals start at 1; these four values are fixed and must not move.
  EXPECT_EQ(WritePhase{WritePhase::CheckingImage{}}.ordinal(), 1);
  EXPECT_EQ((WritePhase{WritePhase::Writing{5, 10}}.ordinal()), 3);
  EXPECT_EQ(WritePhase{WritePhase::Verified{}}.ordinal(), 6);
  EXPECT_EQ(WritePhase{WritePhase::Cancelled{}}.ordinal(), 8);
}

}  // namespace
}  // namespace kvib
