/*
 * Tests the helper protocol through its public calls. Request parsing is checked against a table
 * of texts and the exact display text of each failure. WriteJob::validate_shape is checked for the
 * order in which its rules fire. Event writing and reading are checked against exact JSON and the
 * render form. A round trip shows that request_to_json reproduces the parser's input byte for
 * byte, and the elevation ping is read back and compared with the request it comes from.
 */
#include "core/protocol.hpp"

#include <gtest/gtest.h>

#include "core/elevate.hpp"

namespace kvib {
namespace {

// A target with every optional id null; job_json embeds it unchanged.
const std::string target_json =
    R"({"scheme":"kvib-1","serial":"S1","vendor":"V","product":"P","vendor_id":null,"product_id":null,)"
    R"("size":100,"bus":"usb","is_system":false,"win_disk_number":null,"mac_bsd_name":null,"diskseq":null})";

// extra is inserted after "dry_run", so a key given there repeats an earlier one. Since
// parse_request keeps the last value, that key overrides the first: job_json(R"(,"job_id":"j2")")
// reads as job j2.
std::string job_json(std::string_view extra = "") {
  return R"({"job_id":"j1","image_path":"/tmp/a.iso","expected_sha256":")" + std::string(64, 'a') +
         R"(","expected_size":100,"write_mode":"raw-dd-hybrid","target":)" + target_json +
         R"(,"confirmed_label":"V P · 100 B · USB","dry_run":false)" + std::string(extra) + "}";
}

// Reduces a parse to one comparable string: "cancel", "validate <job_id>", "write <job_id>", or
// the error's display text.
std::string outcome(std::string_view text) {
  auto r = protocol::parse_request(text);
  if (!r) return r.error().display();
  return std::visit([](const auto& c) {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, HelperCommand::Cancel>) return std::string("cancel");
    else if constexpr (std::is_same_v<T, HelperCommand::Validate>) return "validate " + c.job.job_id;
    else return "write " + c.job.job_id;
  }, r->cmd.as);
}

// The cases show the order of checks. The version comes first, and a missing, fractional, negative
// or quoted version reports v=0. Then come "cmd" and "job", and job field errors carry their path,
// e.g. "at `job.expected_size`".
TEST(ParseRequest, VersionFirstThenCommandAndJob) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"v":1,"cmd":"cancel"})", "cancel"},
      {R"({"cmd":"cancel","v":1,"extra":{"deep":[1]}})", "cancel"},
      {R"({"v":2,"cmd":"cancel"})", "helper protocol error: unsupported protocol v=2"},
      {R"({"cmd":"cancel"})", "helper protocol error: unsupported protocol v=0"},
      {R"([{"v":1,"cmd":"cancel"}])", "helper protocol error: unsupported protocol v=0"},
      {R"({"v":1.0,"cmd":"cancel"})", "helper protocol error: unsupported protocol v=0"},
      {R"({"v":-1,"cmd":"cancel"})", "helper protocol error: unsupported protocol v=0"},
      {R"({"v":"1","cmd":"cancel"})", "helper protocol error: unsupported protocol v=0"},
      {R"({"v":4294967297,"cmd":"cancel"})", "helper protocol error: unsupported protocol v=4294967297"},
      {R"({"v":2,"v":1,"cmd":"cancel"})", "cancel"},
      {R"({"v":1})", "helper protocol error: missing field `cmd`"},
      {R"({"v":1,"cmd":"validate"})", "helper protocol error: missing field `job`"},
      {R"({"v":1,"cmd":"erase"})",
       "helper protocol error: unknown variant `erase`, expected one of `validate`, `write`, `cancel` at `cmd`"},
      {R"({"v":1,"cmd":"validate","job":)" + job_json() + "}", "validate j1"},
      {R"({"v":1,"cmd":"write","job":)" + job_json(R"(,"job_id":"j2")") + "}", "write j2"},
      {R"({"v":1,"cmd":"write","job":{"job_id":"j"}})",
       "helper protocol error: missing field `image_path` at `job`"},
      {R"({"v":1,"cmd":"write","job":)" + job_json(R"(,"expected_size":-5)") + "}",
       "helper protocol error: invalid value: integer `-5`, expected u64 at `job.expected_size`"},
  };
  // The text is printed on failure, so the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;

  // Malformed text fails at the JSON stage, yet each such error is still a protocol error and
  // names a column.
  for (std::string_view bad : {"", "{", "not json", R"({"v":1,"cmd":"cancel"} trailing)"}) {
    auto r = protocol::parse_request(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("helper protocol error: ")) << r.error().display();
    EXPECT_NE(r.error().display().find("column"), std::string::npos) << r.error().display();
  }
}

// Each case changes one thing in a good job, to show which rule fires first.
TEST(ValidateShape, FirstFailingRule) {
  // A minimal job that passes every rule checked here.
  auto job = [] {
    WriteJob j;
    j.job_id = "j";
    j.write_mode = "raw-dd-hybrid";
    j.expected_sha256 = std::string(64, 'Z');  // only the length is tested
    j.expected_size = 1;
    return j;
  };
  // An empty id fails before a bad mode, while an id of one space passes. The mode match is
  // case-sensitive, and a digest one digit short or a zero size each fail.
  struct Case {
    std::string name;
    WriteJob job;
    std::string expected;
  } cases[] = {
      {"good", job(), "ok"},
      {"blank id passes", [&] { auto j = job(); j.job_id = " "; return j; }(), "ok"},
      {"empty id before bad mode", [&] { auto j = job(); j.job_id = ""; j.write_mode = "x"; return j; }(),
       "helper protocol error: job_id is empty"},
      {"mode in capitals", [&] { auto j = job(); j.write_mode = "RAW-DD-HYBRID"; return j; }(),
       "helper protocol error: write_mode must be raw-dd-hybrid, got RAW-DD-HYBRID"},
      {"63 digits", [&] { auto j = job(); j.expected_sha256.pop_back(); return j; }(),
       "helper protocol error: expected_sha256 invalid"},
      {"size 0", [&] { auto j = job(); j.expected_size = 0; return j; }(), "helper protocol error: expected_size is 0"},
  };
  for (const auto& c : cases) {
    auto r = c.job.validate_shape();
    // A passing check becomes "ok" so that both outcomes compare as strings.
    EXPECT_EQ(r ? "ok" : r.error().display(), c.expected) << c.name;
  }
}

// Only present optionals are written: resolved_device appears and usb_sha256 does not.
TEST(Events, ResultWritesOnlyPresentKeys) {
  HelperEvent::Result r;
  r.ok = true;
  r.resolved_device = DeviceCandidate{};
  const std::string text = protocol::event_to_json(HelperEvent{r});
  // A default DeviceCandidate writes "id":"" first, so this prefix pins the order of the result
  // keys.
  EXPECT_TRUE(text.starts_with(R"({"evt":"result","ok":true,"resolved_device":{"id":"")")) << text;
  EXPECT_EQ(text.find("usb_sha256"), std::string::npos);

  // failure carries both the error's wire name and its display text.
  EXPECT_EQ(protocol::event_to_json(HelperEvent::failure(Error::DeviceGone())),
            R"({"evt":"result","ok":false,"error":"device_gone","message":"device disappeared before revalidation"})");
  EXPECT_EQ(protocol::event_to_json(HelperEvent{HelperEvent::Accepted{}}), R"({"evt":"accepted"})");
  EXPECT_EQ(protocol::event_to_json(HelperEvent{HelperEvent::Progress{"writing", 1, 2}}),
            R"({"evt":"progress","phase":"writing","bytes_done":1,"total":2})");
}

// Member order in the text does not matter, null counts as absent, and Accepted ignores extra
// members. A missing required field is named, and a repeated "evt" or an unknown name fails.
TEST(Events, ReadingRules) {
  struct Case {
    std::string text;
    std::string expected;  // the diagnostic form or the error text
  } cases[] = {
      {R"({"ok":false,"error":null,"evt":"result"})",
       "Result { ok: false, error: None, message: None, resolved_device: None, usb_sha256: None }"},
      {R"({"evt":"result","ok":true,"usb_sha256":"ab","error":"verify_mismatch","message":"m"})",
       R"(Result { ok: true, error: Some(VerifyMismatch), message: Some("m"), resolved_device: None, usb_sha256: Some("ab") })"},
      {R"({"evt":"accepted","anything":[1]})", "Accepted"},
      {R"({"evt":"progress","phase":"p","bytes_done":1,"total":2})", R"(Progress { phase: "p", bytes_done: 1, total: 2 })"},
      {R"({"evt":"progress","phase":"p","total":2})", "missing field `bytes_done`"},
      {R"({"evt":"result"})", "missing field `ok`"},
      {R"({"ok":true})", "missing field `evt`"},
      {R"({"evt":"result","evt":"result","ok":true})", "duplicate field `evt`"},
      {R"({"evt":"done","ok":true})", "unknown variant `done`, expected one of `accepted`, `progress`, `result` at `evt`"},
      {R"({"evt":"result","ok":false,"error":"DeviceGone"})",
       "unknown variant `DeviceGone`, expected one of `device_gone`, `device_identity_mismatch`, `device_ambiguous`, "
       "`rejected_system`, `rejected_not_usb`, `protocol`, `write_forbidden_in_p2b`, `real_write_not_enabled`, "
       "`write_cancelled`, `image_hash_mismatch`, `verify_mismatch`, `elevation_denied`, "
       "`write_stopped_before_device_open` at `error`"},
      {R"([1])", "invalid type: sequence, expected internally tagged enum HelperEvent"},
  };
  for (const auto& c : cases) {
    auto r = protocol::parse_event(c.text);
    // A read event is compared through render, a failure through its error text.
    EXPECT_EQ(r ? render(*r) : r.error(), c.expected) << c.text;
  }
}

// The writer's output for a parsed write request must equal the text it was parsed from, so key
// order and compact form match the fixture.
TEST(RequestJson, WriterFormAndRoundTrip) {
  EXPECT_EQ(protocol::request_to_json(HelperRequest{1, HelperCommand{HelperCommand::Cancel{}}}).value(),
            R"({"v":1,"cmd":"cancel"})");
  auto req = protocol::parse_request(R"({"v":1,"cmd":"write","job":)" + job_json() + "}");
  ASSERT_TRUE(req);
  auto text = protocol::request_to_json(*req);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"v":1,"cmd":"write","job":)" + job_json() + "}");

  auto bad_path = *req;
  // A lone 0xff byte is not valid UTF-8, which is the one failure request_to_json has.
  std::get<HelperCommand::Write>(bad_path.cmd.as).job.image_path = "/tmp/\xff.iso";
  EXPECT_EQ(protocol::request_to_json(bad_path).error(), "path contains invalid UTF-8 characters");
}

// The ping request must survive a JSON round trip unchanged. It must stay a dry-run validate whose
// job passes validate_shape.
TEST(ElevationPing, ReadsBackAsTheSameSafeRequest) {
  const auto request = elevate::elevation_ping_request();
  const auto text = elevate::elevation_ping_json();
  ASSERT_TRUE(text);
  auto back = protocol::parse_request(*text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, request);
  const WriteJob* job = request.cmd.job();
  ASSERT_NE(job, nullptr);
  EXPECT_TRUE(std::holds_alternative<HelperCommand::Validate>(request.cmd.as));
  EXPECT_TRUE(job->dry_run);
  EXPECT_TRUE(job->validate_shape());
  EXPECT_EQ(job->target.stable_id(), "usb:serial:__kvib_elevate_ping__");
  EXPECT_EQ(job->expected_size, 0xADEE0000u);
  // Every character of the digest must be a lowercase hex digit.
  EXPECT_EQ(job->expected_sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace kvib
