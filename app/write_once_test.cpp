// The purchaser write step and the one-shot write, driven with injected disk lists and answered
// by a stand-in helper: a listener at the helper's socket path that answers every request with
// one fixed reply and keeps what it was sent. The tests run in private mount and network
// namespaces, so the socket path is in a fresh tmpfs /run and a manifest fetch finds no server.
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/fetch_iso.hpp"
#include "app/write_once.hpp"
#include "core/catalog/builtin_images.hpp"
#include "core/json.hpp"
#include "core/protocol.hpp"
#include "core/text.hpp"
#include "kvib/settings.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/profile_environment.hpp"
#include "tests/support/requirements.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_network.hpp"

namespace kvib::write_once {
namespace {

namespace fs = std::filesystem;
using fixture::Need;
using fixture::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The fixed-reply helper binds this path and the code under test connects to it, so a test without
// a live FixedReplyHelper gets the "connect <path>: No such file or directory" error checked in
// NoHelperIsOneClearError.
const fs::path helper_socket = "/run/" + std::string(settings::helper_service_name) + ".sock";

// Stays empty when the namespaces were entered, and also when the machine lacks root or namespace
// support; in that case SetUp skips before asserting on it, so only a real failure to enter them
// reaches the assertion.
std::string namespace_error;

// The test network (the media host on loopback, where nothing listens) and a private /run for
// the stand-in helper's socket.
void enter_private_namespaces() {
  // Without root and both namespace kinds nothing is entered; each test then skips itself in SetUp
  // rather than failing here.
  if (!fixture::lacking({Need::root, Need::mount_namespace, Need::network_namespace}).empty()) return;
  // On failure the reason is written into namespace_error, and SetUp reports it for every test of
  // the suite.
  if (!fixture::enter_test_network(namespace_error)) return;
  // An empty return means /run is now a private mount, so the helper socket created below never
  // touches the host's /run.
  namespace_error = fixture::cover_keeping_checkout("/run");
}

// A helper that answers each request with `reply` and keeps the request texts. Serves on its own
// thread from construction to destruction.
class FixedReplyHelper {
 public:
  // Binding and listening happen before the serving thread starts, so a client that connects right
  // after construction always finds a listener. A bind or listen failure is only recorded; accept
  // then fails and the thread ends at once.
  explicit FixedReplyHelper(std::string reply) : reply_(std::move(reply)) {
    // A socket file left by an earlier helper would make bind fail with "address in use".
    fs::remove(helper_socket);
    // SOCK_SEQPACKET keeps message boundaries, so one recv below yields exactly one whole request
    // packet.
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zero-initialised and the copy stops one byte short, so sun_path always stays
    // NUL-terminated.
    std::strncpy(addr.sun_path, helper_socket.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
      ADD_FAILURE() << "stand-in helper: " << std::strerror(errno);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutdown, join, close must run in this order: closing before the join would let serve() call
  // accept on a descriptor that could already be reused.
  ~FixedReplyHelper() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
    thread_.join();
    ::close(fd_);
    // The socket file is removed so that a later test without a helper sees no listener at the
    // path.
    fs::remove(helper_socket);
  }

  // The protocol request of each packet received, in order.
  std::vector<std::string> requests() const {
    // The serving thread appends under the same mutex, so a test may call this while a request is
    // still being recorded.
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Handles one packet per connection: accept, receive a single request, record it, send the fixed
  // reply, close. It loops until accept fails, which happens after the destructor's shutdown.
  void serve() {
    for (;;) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A negative result comes after shutdown (or after a failed bind), and it is the thread's
      // only way out.
      if (conn < 0) return;
      // A client that connects and never sends holds this thread, and so the test's end, 10 s at most.
      const timeval deadline{10, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
      // A 1 MiB buffer, far larger than any request these tests send.
      std::string packet(1 << 20, '\0');
      // A receive that times out (-1) or a client that closes without sending (0) leaves no
      // request recorded and gets no reply.
      const ssize_t n = ::recv(conn, packet.data(), packet.size(), 0);
      if (n > 0) {
        packet.resize(static_cast<std::size_t>(n));
        // Each packet is a JSON envelope whose "json" member holds the protocol request as text;
        // the inner text is what the tests parse with protocol::parse_request.
        const auto v = json::parse(packet);
        {
          std::lock_guard lock(mutex_);
          // A packet that is not such an envelope is kept raw, so even a malformed send still
          // counts as a request in the tests' emptiness checks.
          requests_.push_back(v && v->contains("json") ? (*v)["json"].get<std::string>() : packet);
        }
        // The reply goes back in the same envelope, with reply_ as the "json" text. A reply_ that
        // is not an event (such as "no event") therefore arrives intact and fails only in the
        // client's own event parsing.
        json::Value answer = json::Value::object();
        answer["json"] = reply_;
        const std::string out = json::compact(answer);
        (void)!::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
      }
      ::close(conn);
    }
  }

  // Sent unchanged on every connection; tests build it with result_event or give raw JSON text.
  std::string reply_;
  int fd_ = -1;
  std::thread thread_;
  // Mutable so the const requests() can lock it.
  mutable std::mutex mutex_;
  // Guarded by mutex_; filled only by the serving thread.
  std::vector<std::string> requests_;
};

// Answers the lists it was given, one per call; the last one again once they run out.
class Listings final : public DeviceEnumerator {
 public:
  using Answer = std::expected<std::vector<DeviceCandidate>, Error>;
  // Takes answers that may be errors, for the cases where reading the disk list fails.
  explicit Listings(std::vector<Answer> answers) : answers_(std::move(answers)) {}
  // Each plain list becomes a successful answer; the tests' brace forms such as {{good}} or
  // {{good}, {other}} come here.
  Listings(std::initializer_list<std::vector<DeviceCandidate>> lists) {
    for (const auto& l : lists) answers_.emplace_back(l);
  }
  // calls_ is post-incremented and clamped to the last index: with two answers, calls 0, 1, 2
  // return answers 0, 1, 1. The write step's first and second listings thus see different lists
  // when two are given, and the same list when one is given.
  Answer list() const override { return answers_[std::min(calls_++, answers_.size() - 1)]; }

 private:
  std::vector<Answer> answers_;
  // Mutable because list() is const in the DeviceEnumerator interface.
  mutable std::size_t calls_ = 0;
};

// Builds a listed USB disk with fixed vendor and product text and ids, a given kernel name in
// mac_bsd_name and disk sequence number 7; tests vary only the serial, size, name and bus.
DeviceCandidate stick(std::string serial, std::uint64_t size, std::string name = "sdx", Bus bus = Bus::Usb) {
  DeviceIdentity id = DeviceIdentity::make(std::move(serial), "Zelkor", "Transit Stick", size, bus, false);
  id.vendor_id = 0x0781;
  id.product_id = 0x5581;
  id.mac_bsd_name = std::move(name);
  // The job sent to the helper must carry this sequence number (checked as 7u in
  // SendsOneWriteJobForTheStickOfTheSecondListing).
  id.diskseq = 7;
  // The candidate's own flags are derived from the identity, so candidate and identity agree
  // unless a test changes one of them afterwards.
  return DeviceCandidate::from_identity(std::move(id));
}

// The stick as step 03 shows it: its row in the gate.
ShownStick seen(const DeviceCandidate& disk) { return ShownStick::of(confirm_gate::usb_row_for(disk, Profile::Purchaser)); }
// The shown row is disk's, but the serial the write looks up is replaced: with "4C53000123092"
// (one digit short) no listed disk matches and the step ends with "selected USB serial not found".
ShownStick seen(const DeviceCandidate& disk, std::string serial) {
  ShownStick shown = seen(disk);
  shown.serial = std::move(serial);
  return shown;
}
// Both the candidate's flag and the identity's flag are set, so the disk looks like a system disk
// from either side.
DeviceCandidate system_disk(std::string serial, std::uint64_t size) {
  DeviceCandidate d = stick(std::move(serial), size, "sda");
  d.is_system = d.identity.is_system = true;
  return d;
}
// An NVMe disk named nvme0n1, refused in the cases as "target is not a USB memory stick".
DeviceCandidate internal_disk(std::string serial, std::uint64_t size) {
  DeviceCandidate d = stick(std::move(serial), size, "nvme0n1", Bus::Nvme);
  return d;
}

// Serialises a helper Result event with the protocol's own encoder, so replies have the exact form
// the client decodes.
std::string result_event(bool ok, std::optional<ErrorCode> error, std::optional<std::string> message,
                         std::optional<std::string> usb_sha256) {
  HelperEvent::Result r;
  r.ok = ok;
  r.error = error;
  r.message = std::move(message);
  r.usb_sha256 = std::move(usb_sha256);
  return protocol::event_to_json(HelperEvent{r});
}

// Only a–f are changed, which is every letter a hex digest can contain; digits pass through.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// A sparse file of `size` bytes: the write step reads only an image's metadata.
fs::path sparse_image(const TempDir& dir, const std::string& name, std::uint64_t size) {
  const fs::path path = dir.path() / name;
  // The file is created empty and then extended, so it takes no data blocks; a size of 0 leaves it
  // empty.
  fixture::write_file(path, "");
  fs::resize_file(path, size);
  return path;
}

// An answer as one comparable text.
std::string shown(const std::expected<std::string, std::string>& r) { return r ? "answer: " + *r : "error: " + r.error(); }

// 256 GiB (256 × 1073741824), the largest stick the policy accepts; one byte more gives the
// TooLarge refusal.
constexpr std::uint64_t max_stick = 274877906944;
// Also appears in the job id "kvib-purchaser-gui-4C530001230921" checked below.
constexpr std::string_view stick_serial = "4C530001230921";

class WriteStep : public ::testing::Test {
 protected:
  // Entered once, before the suite's first test; every test after that runs inside the namespaces.
  static void SetUpTestSuite() { enter_private_namespaces(); }
  void SetUp() override {
    // The skip comes before the assertion, so a machine without root skips the test rather than
    // failing it.
    KVIB_SKIP_UNLESS(Need::root, Need::mount_namespace, Need::network_namespace);
    ASSERT_EQ(namespace_error, "");
    iso_.media_id = "37-N";
    iso_.filename = "zelkor-test.iso";
    // 64 hex digits; the image is never read, so this is only the digest the helper is asked to
    // expect and report back.
    iso_.sha256 = std::string(32, 'a') + std::string(32, '7');
    // In the test network nothing listens on the media host, so a fetch of this URL cannot
    // succeed.
    iso_.url = "https://" + std::string(settings::media_host) + "/Zelkor/download/zelkor-test.iso";
    // 1 MiB is also the smallest stick size accepted, as the TooSmall case "need: 1048576" shows.
    iso_.size = 1048576;
    // Right name and right size, so the image checks pass for every case that uses image_.
    image_ = sparse_image(dir_, iso_.filename, iso_.size);
  }

  fixture::ProfileEnvironment env_;
  TempDir dir_;
  ResolvedIso iso_;
  fs::path image_;
};

// Every refusal of the write step, each with its text and no request sent to the helper.
TEST_F(WriteStep, RefusesWithItsTextAndSendsNothing) {
  const DeviceCandidate good = stick(std::string(stick_serial), 16000000000);
  const fs::path missing = dir_.path() / "missing.iso";
  // Right size but wrong name, for the name check; it is also the target of the link below.
  const fs::path renamed = sparse_image(dir_, "other.iso", iso_.size);
  fs::create_directory(dir_.path() / "short");
  // Right name, zero size, placed in its own folder so it can keep the expected filename.
  const fs::path short_image = sparse_image(dir_, "short/zelkor-test.iso", 0);
  DeviceCandidate bus_other = stick(std::string(stick_serial), 16000000000, "sdx", Bus::Other);
  // Listed as USB while the identity's bus says Other, so the eligibility check reports BusNotUsb
  // rather than "not a USB memory stick".
  bus_other.is_usb = true;  // listed as USB, but the bus says otherwise
  // The next two disks only appear in a second listing, where they must differ from what the first
  // listing showed.
  DeviceCandidate now_system = good;
  now_system.is_system = true;
  DeviceCandidate now_internal = good;
  now_internal.is_usb = false;
  // Other kinds of files fail on the size their metadata gives, links are followed.
  const fs::path fifo = dir_.path() / "fifo" / "zelkor-test.iso";
  fs::create_directory(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = dir_.path() / "link" / "zelkor-test.iso";
  fs::create_directory(link.parent_path());
  // The link has the right name and points to a file of the right size but wrong name; its case
  // fails only at the serial lookup, showing that the name checked is the link's own while the
  // size comes from its target.
  fs::create_symlink(renamed, link);
  const fs::path dangling = dir_.path() / "dangling.iso";
  // A dangling link fails at open with ENOENT, the same as a missing file, because links are
  // followed.
  fs::create_symlink(missing, dangling);
  struct stat folder {};
  // A directory's size depends on the filesystem, so the expected text takes it from stat rather
  // than from a fixed number.
  ASSERT_EQ(::stat(dir_.path().c_str(), &folder), 0);
  // The expected size in every mismatch text is iso_.size, 1048576.
  const auto mismatch = [&](std::uint64_t length, const fs::path& path) {
    return "ISO size mismatch: " + std::to_string(length) + " != 1048576 (" + path.string() + ")";
  };
  struct Case {
    const char* what;
    std::string serial;
    fs::path image;
    // Each case has its own Listings, because list() counts calls and a shared one would hand
    // later cases the wrong list.
    Listings disks;
    std::string text;
  } cases[] = {
      {"no image", std::string(stick_serial), missing, {{good}},
       "ISO open " + missing.string() + ": No such file or directory"},
      {"an image of another size", std::string(stick_serial), short_image, {{good}},
       "ISO size mismatch: 0 != 1048576 (" + short_image.string() + ")"},
      {"an image of another name", std::string(stick_serial), renamed, {{good}},
       "ISO filename must be zelkor-test.iso"},
      {"a folder", std::string(stick_serial), dir_.path(), {{good}},
       mismatch(static_cast<std::uint64_t>(folder.st_size), dir_.path())},
      {"a FIFO", std::string(stick_serial), fifo, {{good}}, mismatch(0, fifo)},
      {"a device", std::string(stick_serial), "/dev/null", {{good}}, mismatch(0, "/dev/null")},
      {"a link to a missing file", std::string(stick_serial), dangling, {{good}},
       "ISO open " + dangling.string() + ": No such file or directory"},
      {"a link named right to an image named wrong passes the image checks", "4C53000123092", link, {{good}},
       "selected USB serial not found: 4C53000123092"},
      {"the disk list cannot be read", std::string(stick_serial), image_,
       Listings({Listings::Answer(std::unexpected(Error::Io("no /sys/block")))}), "I/O error: no /sys/block"},
      {"the serial is not listed", "4C53000123092", image_, {{good}},
       "selected USB serial not found: 4C53000123092"},
      {"the lab work SSD", std::string(settings::lab_ssd_serial), image_,
       {{stick(std::string(settings::lab_ssd_serial), 500000000000)}}, "refusing lab work SSD"},
      {"a system disk", "SYS0001", image_, {{system_disk("SYS0001", 16000000000)}},
       "target is not a USB memory stick"},
      {"a disk not on USB", "NVME0001", image_, {{internal_disk("NVME0001", 16000000000)}},
       "target is not a USB memory stick"},
      {"a USB disk on another bus", std::string(stick_serial), image_, {{bus_other}},
       "USB not eligible: BusNotUsb"},
      {"a stick below the image size", std::string(stick_serial), image_, {{stick(std::string(stick_serial), 1048575)}},
       "USB not eligible: TooSmall { size: 1048575, need: 1048576 }"},
      {"a stick one byte above 256 GiB", std::string(stick_serial), image_,
       {{stick(std::string(stick_serial), max_stick + 1)}},
       "USB not eligible: TooLarge { size: 274877906945, max: 274877906944 }"},
      {"the stick is gone at the second listing", std::string(stick_serial), image_,
       {{good}, {stick("OTHER", 16000000000)}}, "DeviceIdentityMismatch: USB disappeared before write"},
      {"the second listing cannot be read", std::string(stick_serial), image_,
       Listings({Listings::Answer({good}), Listings::Answer(std::unexpected(Error::Io("gone")))}),
       "I/O error: gone"},
      {"another size at the second listing", std::string(stick_serial), image_,
       {{good}, {stick(std::string(stick_serial), 32000000000)}}, "DeviceIdentityMismatch"},
      {"a system disk at the second listing", std::string(stick_serial), image_, {{good}, {now_system}},
       "DeviceIdentityMismatch"},
      {"not USB at the second listing", std::string(stick_serial), image_, {{good}, {now_internal}},
       "DeviceIdentityMismatch"},
  };
  // One helper listens through all cases, so any request a refusal let through would be recorded
  // and fail the check below.
  const FixedReplyHelper helper(result_event(true, std::nullopt, std::nullopt, iso_.sha256));
  for (const auto& c : cases) {
    const auto r = gui_purchaser_write_with_image(seen(good, c.serial), c.image, iso_, c.disks);
    // ASSERT rather than EXPECT, because reading error() of a successful result would be invalid.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.text) << c.what;
  }
  EXPECT_TRUE(helper.requests().empty());

  ::setenv("KVIB_PROFILE", "lab", 1);
  // Runs last because the lab profile stays set for the rest of this test; with the image given
  // directly the refusal text differs from the body's "WriteForbiddenInP1".
  EXPECT_EQ(gui_purchaser_write_with_image(seen(good), image_, iso_, Listings{{good}}).error(),
            "gui write is purchaser-only");
}

// After the download the disk behind the serial must still be the stick step 03 showed, in what
// the user saw and in the kernel's name and disk sequence number: two sticks of one batch can
// share all the rest. Nothing is sent for any other disk.
TEST_F(WriteStep, WritesOnlyTheStickStep03Showed) {
  const DeviceCandidate good = stick(std::string(stick_serial), 16000000000, "sdb");
  // A listing of `good` with one thing changed; copies and identity agree, as a listing makes them.
  const auto with = [&](auto change) {
    DeviceIdentity id = good.identity;
    change(id);
    return DeviceCandidate::from_identity(std::move(id));
  };
  // Same kernel name sdb, different sequence number: another medium in the same slot.
  const DeviceCandidate other_seq = with([](DeviceIdentity& id) { id.diskseq = 8; });
  // The first seven cases differ at the first listing and are stopped by the gate; the last
  // matches at first and differs only at the second listing, giving DeviceIdentityMismatch. "The
  // first of two" shows the gate takes the first disk listed with the serial, not any disk that
  // matches.
  struct Case {
    const char* what;
    Listings disks;
    std::string text;
  } cases[] = {
      {"another size", {{with([](DeviceIdentity& id) { id.size = 64000000000; })}}, "confirm gate not satisfied"},
      {"another product", {{with([](DeviceIdentity& id) { id.product = "Replacement"; })}},
       "confirm gate not satisfied"},
      {"another vendor", {{with([](DeviceIdentity& id) { id.vendor = "Other"; })}}, "confirm gate not satisfied"},
      {"another disk, all else equal", {{with([](DeviceIdentity& id) { id.mac_bsd_name = "sdc"; id.diskseq = 9; })}},
       "confirm gate not satisfied"},
      {"another medium behind the same name", {{other_seq}}, "confirm gate not satisfied"},
      {"no disk sequence number", {{with([](DeviceIdentity& id) { id.diskseq.reset(); })}},
       "confirm gate not satisfied"},
      {"the first of two with the serial is the other", {{other_seq, good}}, "confirm gate not satisfied"},
      {"another medium at the second listing", {{good}, {other_seq}}, "DeviceIdentityMismatch"},
  };
  const FixedReplyHelper helper(result_event(true, std::nullopt, std::nullopt, iso_.sha256));
  for (const auto& c : cases) {
    // Every case shows the same row, good's, so only the listings vary.
    const auto r = gui_purchaser_write_with_image(seen(good), image_, iso_, c.disks);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.text) << c.what;
  }
  EXPECT_TRUE(helper.requests().empty());
}

// The sizes at both ends of what the policy accepts reach the helper; a stick one byte too small
// or too large does not (above).
TEST_F(WriteStep, AcceptsTheSizeBoundsInclusive) {
  // Both ends of the accepted range: exactly the image size, and exactly 256 GiB.
  for (const std::uint64_t size : {iso_.size, max_stick}) {
    // A fresh helper per size, so each iteration counts only its own request and the socket is
    // removed between them.
    const FixedReplyHelper helper(result_event(true, std::nullopt, std::nullopt, iso_.sha256));
    const DeviceCandidate disk = stick(std::string(stick_serial), size);
    const auto r = gui_purchaser_write_with_image(seen(disk), image_, iso_, Listings{{disk}});
    ASSERT_TRUE(r) << size << ": " << r.error();
    EXPECT_EQ(helper.requests().size(), 1u);
  }
}

// The one request: a write of the image to the disk as the second listing found it, the first of
// two disks with the serial in both listings, which is the stick step 03 showed (its disk
// sequence number too, which the helper checks again).
TEST_F(WriteStep, SendsOneWriteJobForTheStickOfTheSecondListing) {
  const FixedReplyHelper helper(result_event(true, std::nullopt, std::nullopt, iso_.sha256));
  DeviceCandidate first = stick(std::string(stick_serial), 16000000000, "sdb");
  DeviceCandidate again = first;
  // The vendor id is not part of the shown row, so the gate and the second listing still accept
  // the disk, and the job carries this second-listing identity.
  again.identity.vendor_id = 0x1234;  // no part of what the user saw
  // First listing: another serial on sda, the shown stick on sdb, a smaller stick with the same
  // serial on sdd. Second listing: the changed sdb and another same-serial stick on sde. The first
  // with the serial in both is sdb.
  const Listings disks{{stick("OTHER", 16000000000, "sda"), first, stick(std::string(stick_serial), 8000000000, "sdd")},
                       {again, stick(std::string(stick_serial), 8000000000, "sde")}};
  const auto r = gui_purchaser_write_with_image(seen(first), image_, iso_, disks);
  ASSERT_TRUE(r) << r.error();
  // On success the answer is the digest the helper reported.
  EXPECT_EQ(*r, iso_.sha256);

  const auto requests = helper.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto request = protocol::parse_request(requests[0]);
  ASSERT_TRUE(request) << request.error().display();
  ASSERT_TRUE(std::holds_alternative<HelperCommand::Write>(request->cmd.as)) << requests[0];
  const WriteJob& job = *request->cmd.job();
  // The job id is a fixed prefix followed by the serial as listed.
  EXPECT_EQ(job.job_id, "kvib-purchaser-gui-4C530001230921");
  EXPECT_EQ(job.image_path, image_);
  EXPECT_EQ(job.expected_sha256, iso_.sha256);
  EXPECT_EQ(job.expected_size, iso_.size);
  EXPECT_EQ(job.write_mode, "raw-dd-hybrid");
  // The target is the identity from the second listing (vendor id 0x1234), not from the first.
  EXPECT_EQ(job.target, again.identity);
  EXPECT_EQ(job.target.diskseq, 7u);
  // The label the user confirmed is the second listing's display name.
  EXPECT_EQ(job.confirmed_label, again.display_name());
  EXPECT_FALSE(job.dry_run);
}

// A stick that reports its serial with blanks around it is found by the serial as listed, and
// the job names it so.
TEST_F(WriteStep, FindsAStickByItsSerialAsListedBlanksAndAll) {
  // One serial with trailing blanks and one with a leading blank; the same serials trimmed are
  // listed first, on sda and sdc.
  for (const std::string serial : {"KVIBTRAIL001    ", " KVIBLEAD0001"}) {
    const FixedReplyHelper helper(result_event(true, std::nullopt, std::nullopt, iso_.sha256));
    const DeviceCandidate disk = stick(serial, 16000000000, "sdb");
    // If the lookup trimmed serials it would pick one of the first two disks; the job must name
    // sdb.
    const Listings disks{{stick("KVIBTRAIL001", 16000000000, "sda"), stick("KVIBLEAD0001", 16000000000, "sdc"), disk}};
    const auto r = gui_purchaser_write_with_image(seen(disk), image_, iso_, disks);
    ASSERT_TRUE(r) << r.error();
    const auto requests = helper.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto request = protocol::parse_request(requests[0]);
    ASSERT_TRUE(request) << request.error().display();
    EXPECT_EQ(request->cmd.job()->target, disk.identity) << serial;
    // The job id keeps the blanks as well.
    EXPECT_EQ(request->cmd.job()->job_id, "kvib-purchaser-gui-" + serial);
  }
}

// How the helper's one answer is judged.
TEST_F(WriteStep, JudgesTheHelpersAnswer) {
  const DeviceCandidate good = stick(std::string(stick_serial), 16000000000);
  // A progress event, sent as the only reply, in place of a result.
  HelperEvent::Progress progress{"writing", 1, 2};
  struct Case {
    const char* what;
    std::string reply;
    std::expected<std::string, std::string> answer;
  } cases[] = {
      {"the digest as expected", result_event(true, std::nullopt, std::nullopt, iso_.sha256), iso_.sha256},
      {"the digest in upper case is kept as sent", result_event(true, std::nullopt, std::nullopt, upper(iso_.sha256)),
       upper(iso_.sha256)},
      {"no digest", result_event(true, std::nullopt, std::nullopt, std::nullopt),
       std::unexpected("unexpected helper event: Result { ok: true, error: None, message: None, "
                       "resolved_device: None, usb_sha256: None }")},
      {"another digest", result_event(true, std::nullopt, std::nullopt, std::string(64, 'b')),
       std::unexpected("unexpected helper event: Result { ok: true, error: None, message: None, "
                       "resolved_device: None, usb_sha256: Some(\"" + std::string(64, 'b') + "\") }")},
      {"a digest one digit short", result_event(true, std::nullopt, std::nullopt, iso_.sha256.substr(1)),
       std::unexpected("unexpected helper event: Result { ok: true, error: None, message: None, "
                       "resolved_device: None, usb_sha256: Some(\"" + iso_.sha256.substr(1) + "\") }")},
      {"a refusal", result_event(false, ErrorCode::ImageHashMismatch, "image hash mismatch: expected \"a\"", std::nullopt),
       std::unexpected(R"(write failed: Some(ImageHashMismatch) Some("image hash mismatch: expected \"a\""))")},
      {"a failure with a digest", result_event(false, ErrorCode::VerifyMismatch, std::nullopt, iso_.sha256),
       std::unexpected("write failed: Some(VerifyMismatch) None")},
      {"a failure without anything", R"({"evt":"result","ok":false})", std::unexpected("write failed: None None")},
      {"a progress event", protocol::event_to_json(HelperEvent{progress}),
       std::unexpected(R"(unexpected helper event: Progress { phase: "writing", bytes_done: 1, total: 2 })")},
      {"an accepted event", R"({"evt":"accepted"})", std::unexpected("unexpected helper event: Accepted")},
  };
  // Each case gets its own helper with its own reply; the result and the expected answer are
  // compared as single texts so that a success against an error still prints both.
  for (const auto& c : cases) {
    const FixedReplyHelper helper(c.reply);
    EXPECT_EQ(shown(gui_purchaser_write_with_image(seen(good), image_, iso_, Listings{{good}})), shown(c.answer))
        << c.what;
  }

  // Not JSON at all, so the error comes from the client's event parsing and not from judging a
  // result.
  const FixedReplyHelper helper("no event");
  const auto r = gui_purchaser_write_with_image(seen(good), image_, iso_, Listings{{good}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("parse error")) << "the reader's own text";
}

TEST_F(WriteStep, NoHelperIsOneClearError) {
  const DeviceCandidate disk = stick(std::string(stick_serial), 16000000000);
  // No helper has been constructed in this test, and every earlier helper removed its socket when
  // destroyed.
  const auto r = gui_purchaser_write_with_image(seen(disk), image_, iso_, Listings{{disk}});
  ASSERT_FALSE(r);
  // No helper listens in the test's own /run.
  EXPECT_EQ(r.error(), "connect " + helper_socket.string() + ": No such file or directory");
}

// The body's refusals before the image is touched: no progress is reported for them.
TEST_F(WriteStep, BodyRefusesBeforeItTouchesTheImage) {
  std::vector<std::string> events;
  const ProgressFn progress = [&](std::string_view message, std::optional<std::uint8_t>) {
    events.emplace_back(message);
  };
  // A shown stick with only the serial filled in, as the probe builds when the gate selects no
  // row.
  const auto by_serial = [](std::string serial) {
    ShownStick shown;
    shown.serial = std::move(serial);
    return shown;
  };
  EXPECT_EQ(gui_purchaser_write(by_serial(""), progress).error(), "serial required");
  // Space, tab and an ideographic space (U+3000): a serial made only of blanks counts as empty.
  EXPECT_EQ(gui_purchaser_write(by_serial(" \t\u3000"), progress).error(), "serial required");
  // Blanks around the serial reach the gate, which then selects no row.
  EXPECT_EQ(gui_purchaser_write(by_serial(" 4C530001230921 "), progress).error(), "confirm gate not satisfied");
  ::setenv("KVIB_PROFILE", "lab", 1);
  // The profile check comes after the serial checks but before the image is touched, so it too
  // reports no progress.
  EXPECT_EQ(gui_purchaser_write(by_serial("4C530001230921"), progress).error(), "WriteForbiddenInP1 (lab profile)");
  // None of the four refusals reported progress.
  EXPECT_TRUE(events.empty());
}

// The option rule itself belongs to the option lookup; here only which option is looked up.
TEST(SelectSerial, IsTheValueOfSelectSerialUntrimmed) {
  using Args = std::vector<std::string>;
  // The value is returned with its blanks, and other options around it are ignored.
  EXPECT_EQ(selected_serial_arg(Args{"app", "--image", "a.iso", "--select-serial", " S1 "}), " S1 ");
  // With no value after the option, nothing is returned.
  EXPECT_EQ(selected_serial_arg(Args{"app", "--image", "--select-serial"}), std::nullopt);
}

TEST(DesignatedSticks, KeepsExactlyTheDesignatedUsbSticksInOrder) {
  const std::string serial(settings::test_stick_serial);
  const std::uint64_t size = settings::test_stick_size;
  DeviceCandidate not_usb = stick(serial, size, "sdc");
  not_usb.is_usb = false;
  // Disks: sdb (kept), a system disk, a non-USB disk, one 512 bytes larger, the serial with a
  // trailing blank, a different serial text, and sde (kept).
  const std::vector<DeviceCandidate> disks{
      stick(serial, size, "sdb"),       system_disk(serial, size),   not_usb,
      stick(serial, size + 512, "sdd"), stick(serial + " ", size),   stick("kvibtransit00001", size),
      stick(serial, size, "sde"),
  };
  // Only USB, non-system disks with exactly the designated serial and size remain, in listing
  // order.
  const auto found = designated_sticks(disks);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].identity.mac_bsd_name, "sdb");
  EXPECT_EQ(found[1].identity.mac_bsd_name, "sde");
}

// `--write-once` in the lab: the built-in image given by `--image`, the designated stick.
class LabWriteOnce : public WriteStep {
 protected:
  void SetUp() override {
    WriteStep::SetUp();
    // If the base setup skipped or failed there is no fixture to build on.
    if (IsSkipped() || HasFatalFailure()) return;
    ::setenv("KVIB_PROFILE", "lab", 1);
    // The built-in image of the lab profile; its file gets the catalog's name and size, so the
    // image checks pass.
    builtin_ = catalog::active_iso();
    builtin_image_ = sparse_image(dir_, builtin_.filename, builtin_.size);
  }
  struct Run {
    int code;
    std::string out, err;
  };
  Run run(std::vector<std::string> args, const DeviceEnumerator& disks) {
    // The program path and --write-once are prepended, so each case gives only the options after
    // them.
    args.insert(args.begin(), {"/opt/zelkor-kvib/bin/zelkor-kvib", "--write-once"});
    std::ostringstream out, err;
    // The exit code and both streams are returned together, so each case can check all three.
    const int code = write_once(args, disks, out, err);
    return {code, out.str(), err.str()};
  }
  // A stick with exactly the designated serial and size, differing only in its kernel name.
  DeviceCandidate designated(std::string name) const {
    return stick(std::string(settings::test_stick_serial), settings::test_stick_size, std::move(name));
  }

  ActiveIso builtin_;
  fs::path builtin_image_;
};

TEST_F(LabWriteOnce, RefusesBeforeTalkingToTheHelper) {
  const FixedReplyHelper helper(result_event(true, std::nullopt, std::nullopt, builtin_.sha256));
  // The "{}" is filled with the count of designated sticks found; write-once needs exactly one.
  const std::string count_text = "write-once error: designated USB count {} (need 1). serial KVIBTRANSIT00001\n";
  const fs::path missing = dir_.path() / "missing.iso";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Listings disks;
    std::string err;
  } cases[] = {
      {"two designated sticks", {"--image", builtin_image_.string()}, {{designated("sdb"), designated("sdc")}},
       text::fill(count_text, {"2"})},
      {"none", {"--image", builtin_image_.string()},
       {{stick(std::string(settings::test_stick_serial), settings::test_stick_size + 512)}}, text::fill(count_text, {"0"})},
      {"the image is checked before the count", {"--image", image_.string()}, {{designated("sdb"), designated("sdc")}},
       "write-once error: ISO size mismatch: 1048576 != " + std::to_string(builtin_.size) + " (" + image_.string() +
           ")\n"},
      {"a missing image", {"--image", missing.string()}, {{designated("sdb")}},
       "write-once error: ISO open " + missing.string() + ": No such file or directory\n"},
      {"a device as the image", {"--image", "/dev/null"}, {{designated("sdb")}},
       "write-once error: ISO size mismatch: 0 != " + std::to_string(builtin_.size) + " (/dev/null)\n"},
      {"the disk list cannot be read", {"--image", builtin_image_.string()},
       Listings({Listings::Answer(std::unexpected(Error::Io("no /sys/block")))}),
       "write-once error: I/O error: no /sys/block\n"},
  };
  // Every refusal exits with 4 and prints nothing on stdout; stderr carries the one error line.
  for (const auto& c : cases) {
    const Run r = run(c.args, c.disks);
    EXPECT_EQ(r.code, 4) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
  }
  // None of the refusals reached the helper.
  EXPECT_TRUE(helper.requests().empty());
}

// The helper's reply is printed on stdout before it is judged: a result with the expected digest
// in either case exits 0, and any other event exits 2 with its reason on stderr.
TEST_F(LabWriteOnce, PrintsTheReplyAndJudgesIt) {
  HelperEvent::Progress progress{"verifying", 3, 4};
  struct Case {
    const char* what;
    std::string reply;
    int code;
    std::string err;
  } cases[] = {
      {"the digest", result_event(true, std::nullopt, std::nullopt, builtin_.sha256), 0, ""},
      {"the digest in upper case", result_event(true, std::nullopt, std::nullopt, upper(builtin_.sha256)), 0, ""},
      {"no digest", result_event(true, std::nullopt, std::nullopt, std::nullopt), 2,
       "verify SHA mismatch or missing: None\n"},
      {"another digest", result_event(true, std::nullopt, std::nullopt, "ab\"c"), 2,
       "verify SHA mismatch or missing: Some(\"ab\\\"c\")\n"},
      {"a refusal", result_event(false, ErrorCode::ImageHashMismatch, "image hash mismatch", std::nullopt), 2,
       "write failed: Some(ImageHashMismatch) Some(\"image hash mismatch\")\n"},
      {"a progress event", protocol::event_to_json(HelperEvent{progress}), 2,
       "unexpected helper event: Progress { phase: \"verifying\", bytes_done: 3, total: 4 }\n"},
  };
  for (const auto& c : cases) {
    const FixedReplyHelper helper(c.reply);
    // A disk with another serial is listed first; the designated stick on sdq is the one written.
    const Run r = run({"--image", builtin_image_.string()}, Listings{{stick("OTHER", 16000000000), designated("sdq")}});
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.out, c.reply + "\n") << c.what << ": the reply line comes first, whatever follows";
    EXPECT_EQ(r.err, c.err) << c.what;

    const auto requests = helper.requests();
    ASSERT_EQ(requests.size(), 1u) << c.what;
    const auto request = protocol::parse_request(requests[0]);
    ASSERT_TRUE(request && std::holds_alternative<HelperCommand::Write>(request->cmd.as)) << requests[0];
    const WriteJob& job = *request->cmd.job();
    // Unlike the purchaser write, the lab job id does not contain the serial.
    EXPECT_EQ(job.job_id, "kvib-02-transit-1");
    EXPECT_EQ(job.image_path, builtin_image_);
    EXPECT_EQ(job.expected_sha256, builtin_.sha256);
    EXPECT_EQ(job.expected_size, builtin_.size);
    EXPECT_EQ(job.target, designated("sdq").identity);
    EXPECT_EQ(job.confirmed_label, designated("sdq").display_name());
    EXPECT_FALSE(job.dry_run);
  }

  // A cut-off reply is still printed as received, but it cannot be parsed, so this is an error of
  // the run (exit 4) and not a judged failure (exit 2).
  const FixedReplyHelper helper("{\"evt\":");
  const Run r = run({"--image", builtin_image_.string()}, Listings{{designated("sdq")}});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, "{\"evt\":\n");
  EXPECT_THAT(r.err, StartsWith("write-once error: ")) << r.err;
}

// Sets an environment variable while it lives, then puts back what the process had.
class ScopedVariable {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object; the tests pass
  // string literals.
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    // A variable that was unset before is unset again, not set to empty.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Without `--image` the lab write takes its image from the write-once table: the first entry that
// is a file, the last one untested; 37-N looks in the application's cache first.
TEST_F(LabWriteOnce, TakesTheImageFromTheWriteOnceTable) {
  // HOME and XDG_CACHE_HOME point into the temporary folder, so the cache path resolves there
  // (checked below).
  const ScopedVariable home("HOME", dir_.path().string());
  const ScopedVariable cache("XDG_CACHE_HOME", (dir_.path() / "cache").string());
  // Gives the image path of the single request, or stderr when no request was sent. The reply
  // carries no digest, so the run exits 2 after the request has been recorded.
  const auto image_sent = [&]() -> std::string {
    const FixedReplyHelper helper(result_event(true, std::nullopt, std::nullopt, std::nullopt));
    const Run r = run({}, Listings{{designated("sdq")}});
    const auto requests = helper.requests();
    if (requests.size() != 1) return r.err;
    return protocol::parse_request(requests[0])->cmd.job()->image_path.string();
  };

  // The path of the first entry in the 37-E table.
  const auto table_37e = fetch_iso::machine_path(settings::write_once_images_37e[0]);
  ASSERT_TRUE(table_37e);
  fs::create_directories(table_37e->parent_path());
  fixture::write_file(*table_37e, "");
  // The file must have the built-in image's size, or the run would stop at the size check before
  // sending anything.
  fs::resize_file(*table_37e, builtin_.size);
  EXPECT_EQ(image_sent(), table_37e->string());
  fs::remove(*table_37e);
  // With no file at that path, the run fails at opening the image and names that same path.
  EXPECT_EQ(image_sent(), "write-once error: ISO open " + table_37e->string() + ": No such file or directory\n");

  // With KVIB_LAB_37N set, the active image becomes 37-N.
  const ScopedVariable lab_37n("KVIB_LAB_37N", "1");
  const ActiveIso image_37n = catalog::active_iso();
  ASSERT_EQ(image_37n.version, "37-N");
  const fs::path cached = fetch_iso::cache_iso_path();
  // The cache file lies two levels below XDG_CACHE_HOME.
  EXPECT_EQ(cached.parent_path().parent_path(), dir_.path() / "cache");
  fs::create_directories(cached.parent_path());
  fixture::write_file(cached, "");
  fs::resize_file(cached, image_37n.size);
  // For 37-N the cached copy is taken.
  EXPECT_EQ(image_sent(), cached.string());
}

TEST_F(LabWriteOnce, NoHelperEndsWithExit4AndPrintsNothing) {
  // No helper is listening, so the write cannot be sent.
  const Run r = run({"--image", builtin_image_.string()}, Listings{{designated("sdq")}});
  EXPECT_EQ(r.code, 4);
  // Nothing is printed on stdout, because no reply arrived.
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("write-once error: "));
}

}  // namespace
}  // namespace kvib::write_once
