// The image acquisition against the real curl and a local HTTPS server for the media host, in
// private namespaces of the test process (root).
#include "app/fetch_iso.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

#include "core/catalog/builtin_images.hpp"
#include "kvib/settings.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/network_test.hpp"
#include "tests/support/profile_environment.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_network.hpp"

namespace kvib::fetch_iso {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixture::https_url;
using fixture::sha256_hex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view manifest_path = "/Zelkor/download/MANIFEST.json";
const std::string image_name = "zelkor-test-image.iso";
const std::string image_path = "/Zelkor/download/iso/" + image_name;
const std::string download_failed = "ダウンロードに失敗しました（ネットワークを確認してください）。";

std::string image_bytes(std::size_t size, char seed = 'a') {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 7 + i / 4096) % 23);
  return bytes;
}


std::string manifest_for(std::string_view sha, std::uint64_t size, const std::string& url = https_url(image_path)) {
  return R"({"artifacts":{"iso":{"media_id":"37-T","filename":")" + image_name + R"(","sha256":")" +
         std::string(sha) + R"(","size":)" + std::to_string(size) + R"(,"url":")" + url + R"("}}})";
}

// Progress calls as "text percent" ("-" for none).
struct Recorder {
  std::vector<std::string> calls;
  std::vector<int> percents;
  ProgressFn fn() {
    return [this](std::string_view message, std::optional<std::uint8_t> percent) {
      calls.push_back(std::string(message) + " " + (percent ? std::to_string(*percent) : "-"));
      percents.push_back(percent ? *percent : -1);
    };
  }
};

class Acquisition : public fixture::NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    home_.emplace("kvib-home");
    ::setenv("HOME", home_->path().c_str(), 1);
    ::unsetenv("XDG_CACHE_HOME");
  }

  // A server whose manifest names `bytes` as the image, served at the image link.
  void serve_image(const std::string& bytes) {
    start_server();
    server_->route(std::string(manifest_path), fixture::ok(manifest_for(sha256_hex(bytes), bytes.size())));
    server_->route(image_path, fixture::ok(bytes));
  }

  fs::path cache_path() const { return home_->path() / ".cache" / std::string(settings::app_id) / image_name; }
  fs::path partial() const { return fs::path(cache_path()).replace_extension("iso.partial"); }
  // A file inside the home folder (created with its folders).
  fs::path home_file(const fs::path& relative, std::string_view bytes) const {
    const fs::path p = home_->path() / relative;
    fs::create_directories(p.parent_path());
    fixture::write_file(p, bytes);
    return p;
  }

  fixture::ProfileEnvironment profile_;
  std::optional<fixture::TempDir> home_;
  Recorder progress_;
};

TEST_F(Acquisition, ShippingIdentityFromTheManifest) {
  start_server();
  const std::string digest(64, 'a');
  server_->route(std::string(manifest_path), fixture::ok(manifest_for(digest, 1234)));
  auto iso = fetch_shipping_identity();
  ASSERT_TRUE(iso) << iso.error();
  EXPECT_EQ(*iso, (ResolvedIso{"37-T", image_name, digest, https_url(image_path), 1234}));
}

TEST_F(Acquisition, ShippingIdentityFailures) {
  start_server();
  struct Case {
    fixture::Response answer;
    std::string text;  // the start of the error
  } cases[] = {
      {fixture::not_found(),
       "公式ISO情報（MANIFEST）を取得できません。curl: (22) The requested URL returned error: 404"},
      {fixture::ok("{\"artifacts\":\"\xff\xfe\"}"), "MANIFESTがUTF-8ではありません"},
      // No more than 1 MiB of it is read, with or without an announced length.
      {fixture::chunked(std::string(1 << 20, ' '), 256), "公式ISO情報が不正です: MANIFEST is larger than 1048576 bytes"},
      {fixture::ok(std::string((1 << 20) + 1, ' ')), "公式ISO情報が不正です: MANIFEST is larger than 1048576 bytes"},
      {fixture::ok(std::string(1 << 20, ' ')), "公式ISO情報が不正です: catalog parse error: "},
      {fixture::ok(manifest_for("abc", 10)), "公式ISO情報が不正です: catalog validation failed: iso.sha256"},
  };
  for (const auto& c : cases) {
    server_->route(std::string(manifest_path), c.answer);
    auto iso = fetch_shipping_identity();
    ASSERT_FALSE(iso) << c.text;
    EXPECT_THAT(iso.error(), StartsWith(c.text));
  }
}

// No server on port 443: the connection is refused at once, and curl says so after our text.
TEST_F(Acquisition, ManifestUnreachable) {
  auto iso = fetch_shipping_identity();
  ASSERT_FALSE(iso);
  EXPECT_THAT(iso.error(), StartsWith("公式ISO情報（MANIFEST）を取得できません。curl: (7) Failed to connect to " +
                                      std::string(settings::media_host) + " port 443"));

  auto ensured = ensure_iso(progress_.fn());
  ASSERT_FALSE(ensured);
  EXPECT_THAT(ensured.error(), StartsWith(iso.error().substr(0, iso.error().find(" after "))));
  EXPECT_THAT(progress_.calls, ElementsAre("公式ISO情報を確認しています… -"));
}

TEST_F(Acquisition, DownloadReportsSampledProgress) {
  const std::string bytes = image_bytes(1 << 20);
  start_server();
  server_->route(std::string(manifest_path), fixture::ok(manifest_for(sha256_hex(bytes), bytes.size())));
  server_->route(image_path, fixture::in_slow_pieces(bytes, 64 * 1024, 120ms));

  auto ensured = ensure_iso(progress_.fn());
  ASSERT_TRUE(ensured) << ensured.error();
  EXPECT_EQ(ensured->path, cache_path());
  EXPECT_EQ(ensured->iso.sha256, sha256_hex(bytes));
  EXPECT_EQ(fixture::read_file(cache_path()), bytes);
  EXPECT_FALSE(fs::exists(partial()));

  const auto& c = progress_.calls;
  ASSERT_GE(c.size(), 6u);
  EXPECT_EQ(c[0], "公式ISO情報を確認しています… -");
  EXPECT_EQ(c[1], "準備しています… -");
  EXPECT_EQ(c[2], "イメージを取得しています… 0");
  EXPECT_EQ(c[c.size() - 2], "イメージを確認しています… 99");
  EXPECT_EQ(c.back(), "イメージの準備が完了しました 100");
  const std::vector<int> samples(progress_.percents.begin() + 3, progress_.percents.end() - 2);
  EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end()));
  EXPECT_TRUE(std::ranges::all_of(samples, [](int p) { return p >= 0 && p <= 99; }));
  EXPECT_TRUE(std::ranges::any_of(samples, [](int p) { return p >= 1 && p <= 98; }))
      << ::testing::PrintToString(samples);
  for (std::size_t i = 3; i + 2 < c.size(); ++i) EXPECT_THAT(c[i], StartsWith("イメージを取得しています… "));
}

TEST_F(Acquisition, DownloadThatDoesNotVerify) {
  const std::string bytes = image_bytes(100000);
  const std::string other = image_bytes(100000, 'b');
  start_server();
  server_->route(std::string(manifest_path), fixture::ok(manifest_for(sha256_hex(bytes), bytes.size())));
  server_->route(image_path, fixture::ok(other));

  auto ensured = ensure_iso(progress_.fn());
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error(), "ダウンロードしたISOのSHA256が一致しません（期待 " + sha256_hex(bytes) + " / 実際 " +
                                 sha256_hex(other) + "）");
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(cache_path()));
}

TEST_F(Acquisition, VerifiedCacheIsUsedAsItIs) {
  const std::string bytes = image_bytes(100000);
  serve_image(bytes);
  home_file(cache_path(), bytes);
  auto ensured = ensure_iso(progress_.fn());
  ASSERT_TRUE(ensured) << ensured.error();
  EXPECT_THAT(progress_.calls,
              ElementsAre("公式ISO情報を確認しています… -", "準備しています… -", "イメージを確認しました 100"));
  EXPECT_EQ(server_->requests(image_path), 0u);
}

TEST_F(Acquisition, MismatchingCacheIsReplacedByTheDownload) {
  const std::string bytes = image_bytes(100000);
  serve_image(bytes);
  home_file(cache_path(), image_bytes(100000, 'c'));
  auto ensured = ensure_iso(progress_.fn());
  ASSERT_TRUE(ensured) << ensured.error();
  EXPECT_EQ(fixture::read_file(cache_path()), bytes);
  EXPECT_EQ(server_->requests(image_path), 1u);
}

TEST_F(Acquisition, DeveloperCopyReplacesMismatchingCache) {
  const std::string bytes = image_bytes(100000);
  serve_image(bytes);
  home_file(cache_path(), image_bytes(100000, 'c'));
  home_file(fs::path(settings::developer_iso_folder_1) / image_name, bytes);
  auto ensured = ensure_iso(progress_.fn());
  ASSERT_TRUE(ensured) << ensured.error();
  EXPECT_THAT(progress_.calls, ElementsAre("公式ISO情報を確認しています… -", "準備しています… -",
                                           "準備しています… 0", "イメージを確認しています… 95",
                                           "イメージの準備が完了しました 100"));
  EXPECT_EQ(fixture::read_file(cache_path()), bytes);
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_EQ(server_->requests(image_path), 0u);
}

// Developer locations with another digest are passed over without a word: the second folder's
// copy serves; with that one gone as well, the download does.
TEST_F(Acquisition, MismatchingDeveloperLocationsAreSkipped) {
  const std::string bytes = image_bytes(100000);
  serve_image(bytes);
  home_file(fs::path(settings::developer_iso_folder_1) / image_name, image_bytes(100000, 'd'));
  const fs::path second = home_file(fs::path(settings::developer_iso_folder_2) / image_name, bytes);
  home_file(settings::developer_iso_file, image_bytes(99999));
  ASSERT_TRUE(ensure_iso(progress_.fn()));
  EXPECT_EQ(server_->requests(image_path), 0u);
  EXPECT_EQ(progress_.calls[3], "イメージを確認しています… 95");

  fs::remove(cache_path());
  fs::remove(second);
  ASSERT_TRUE(ensure_iso(progress_.fn()));
  EXPECT_EQ(server_->requests(image_path), 1u);
  EXPECT_EQ(fixture::read_file(cache_path()), bytes);
}

TEST_F(Acquisition, DeveloperCopyWithoutCacheFolder) {
  const std::string bytes = image_bytes(1000);
  serve_image(bytes);
  home_file(fs::path(settings::developer_iso_folder_1) / image_name, bytes);
  home_file(".cache", "a file where the folder should be");
  auto ensured = ensure_iso(progress_.fn());
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error(), "cache mkdir: " + std::make_error_code(std::errc::not_a_directory).message());
}

// The cache folder must be this user's alone: another user's folder, or one others can write,
// could hold a planted partial file, or a cached image that its owner changes after our check.
// So it is refused even when it holds the right image; with HOME unset that is the shared
// /tmp (the namespace's own, here).
TEST_F(Acquisition, CacheFolderOfAnotherUserIsRefused) {
  const std::string bytes = image_bytes(1000);
  serve_image(bytes);
  const fs::path home_folder = cache_path().parent_path();
  const fs::path tmp_folder = fs::path("/tmp") / std::string(settings::app_id);
  struct Case {
    mode_t mode;
    uid_t owner;
    std::string problem;
  } cases[] = {
      {0777, 0, " can be written by other users"},
      {0720, 0, " can be written by other users"},
      {0700, 65534, " belongs to another user"},
      {0777, 65534, " belongs to another user"},
  };
  for (const fs::path& folder : {home_folder, tmp_folder}) {
    if (folder == tmp_folder) ::unsetenv("HOME");
    for (const auto& c : cases) {
      for (bool holds_image : {false, true}) {
        fs::create_directories(folder);
        if (holds_image) fixture::write_file(folder / image_name, bytes);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.owner, 0), 0);
        auto ensured = ensure_iso(progress_.fn());
        ASSERT_FALSE(ensured) << folder << " " << c.problem;
        EXPECT_EQ(ensured.error(), "cache mkdir: " + folder.string() + c.problem);
        fs::remove_all(folder);
      }
    }
  }
  EXPECT_EQ(server_->requests(image_path), 0u);

  ASSERT_TRUE(ensure_iso(progress_.fn()));
  struct stat st{};
  ASSERT_EQ(::stat(tmp_folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  fs::remove_all(tmp_folder);
}

TEST_F(Acquisition, CacheFolderFromTheEnvironment) {
  const std::string app_id(settings::app_id);
  const fs::path tmp_folder = fs::path("/tmp") / app_id;
  ::setenv("XDG_CACHE_HOME", "/var/cache/x", 1);
  EXPECT_EQ(cache_iso_path_for("a.iso"), fs::path("/var/cache/x") / app_id / "a.iso");
  ::setenv("XDG_CACHE_HOME", "relative", 1);
  EXPECT_EQ(cache_iso_path_for("a.iso"), home_->path() / ".cache" / app_id / "a.iso");
  // A HOME that names no absolute folder counts as unset: the helper would read a relative
  // image path inside its own working folder.
  for (const char* home : std::initializer_list<const char*>{"\xff", "rel/home", "", nullptr}) {
    if (home)
      ::setenv("HOME", home, 1);
    else
      ::unsetenv("HOME");
    EXPECT_EQ(cache_iso_path_for("a.iso"), tmp_folder / "a.iso") << (home ? home : "unset");
    EXPECT_EQ(cache_iso_path(), tmp_folder / catalog::active_iso().filename);
    EXPECT_EQ(developer_copies("a.iso").size(), fs::path(settings::developer_iso_file).is_absolute() ? 1u : 0u);
  }
}

// Without HOME, or with a relative one, the image lands in "/tmp/<app id>" (the namespace's own
// /tmp), made 0700.
TEST_F(Acquisition, UnsetHomeUsesTmp) {
  const std::string bytes = image_bytes(1000);
  serve_image(bytes);
  const fs::path folder = fs::path("/tmp") / std::string(settings::app_id);
  fs::remove_all(folder);
  for (const char* home : std::initializer_list<const char*>{nullptr, "rel/home"}) {
    if (home)
      ::setenv("HOME", home, 1);
    else
      ::unsetenv("HOME");
    auto ensured = ensure_iso(progress_.fn());
    ASSERT_TRUE(ensured) << ensured.error();
    EXPECT_EQ(ensured->path, folder / image_name);
    EXPECT_EQ(fixture::read_file(folder / image_name), bytes);
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    fs::remove_all(folder);
  }
  EXPECT_EQ(server_->requests(image_path), 2u);
}

// The lab profile takes the built-in image: the manifest is never asked for, and the download
// goes to the built-in link (absent here, so the failure text follows).
TEST_F(Acquisition, LabNeverAsksForTheManifest) {
  ::setenv("KVIB_PROFILE", "lab", 1);
  start_server();
  auto refused = fixture::ok("no manifest for the lab");
  refused.status = 500;
  server_->route(std::string(manifest_path), refused);
  const ActiveIso builtin = catalog::active_iso();
  const std::string link = catalog::active_iso_url();
  const std::string link_path = link.substr(link.find('/', 8));
  auto ensured = ensure_iso(progress_.fn());
  ASSERT_FALSE(ensured);
  // curl's own line after our sentence, not its progress meter.
  EXPECT_EQ(ensured.error(), download_failed + "curl: (22) The requested URL returned error: 404");
  EXPECT_EQ(server_->requests(manifest_path), 0u);
  EXPECT_EQ(server_->requests(link_path), 1u);
  EXPECT_FALSE(fs::exists(home_->path() / ".cache" / std::string(settings::app_id) /
                          (builtin.filename + ".partial")));
}

// curl -L follows a redirect to another host; what arrives must still verify.
TEST_F(Acquisition, RedirectToAnotherHost) {
  const std::string bytes = image_bytes(100000);
  start_server();
  server_->route(std::string(manifest_path), fixture::ok(manifest_for(sha256_hex(bytes), bytes.size())));
  server_->route(image_path, fixture::redirect_to(https_url("/elsewhere.iso", fixture::other_host)));

  server_->route("/elsewhere.iso", fixture::ok(image_bytes(100000, 'e')));
  auto ensured = ensure_iso(progress_.fn());
  ASSERT_FALSE(ensured);
  EXPECT_THAT(ensured.error(), StartsWith("ダウンロードしたISOのSHA256が一致しません（期待 " + sha256_hex(bytes)));
  EXPECT_FALSE(fs::exists(partial()));

  server_->route("/elsewhere.iso", fixture::ok(bytes));
  ensured = ensure_iso(progress_.fn());
  ASSERT_TRUE(ensured) << ensured.error();
  EXPECT_EQ(fixture::read_file(cache_path()), bytes);
}

// The manifest's digest decides what is written, so every address it is redirected to must be
// the media host's, judged before it is asked: a host on the way could otherwise choose the
// manifest, even one that sends back to the media host (to an older manifest there). Redirects
// within the media host are followed, five at most.
TEST_F(Acquisition, EveryHopOfTheManifestIsTheMediaHost) {
  const std::string bytes = image_bytes(100000);
  const std::string other(fixture::other_host);
  const std::string current = manifest_for(sha256_hex(bytes), bytes.size());
  const std::string old = manifest_for(sha256_hex(image_bytes(100000, 'o')), 100000);
  const std::string refused_host = "公式ISO情報（MANIFEST）を取得できません。URL host is not allowlisted: " + other;
  const auto hop = [](std::string_view path) { return fixture::redirect_to(https_url(path)); };
  const auto chain = [&](int redirects) {
    std::vector<std::pair<std::string, fixture::Response>> routes{{std::string(manifest_path), hop("/r1")}};
    for (int i = 1; i < redirects; ++i) routes.emplace_back("/r" + std::to_string(i), hop("/r" + std::to_string(i + 1)));
    routes.emplace_back("/r" + std::to_string(redirects), fixture::ok(current));
    return routes;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, fixture::Response>> routes;
    std::string error;  // empty: the current manifest is taken
    std::vector<std::pair<std::string, std::size_t>> asked;
  } cases[] = {
      {"to another host",
       {{std::string(manifest_path), fixture::redirect_to(https_url("/elsewhere/MANIFEST.json", other))},
        {"/elsewhere/MANIFEST.json", fixture::ok(current)}},
       refused_host,
       {{std::string(manifest_path), 1}, {"/elsewhere/MANIFEST.json", 0}}},
      {"through another host back to the media host",
       {{std::string(manifest_path), fixture::redirect_to(https_url("/hop", other))},
        {"/hop", hop("/old/MANIFEST.json")},
        {"/old/MANIFEST.json", fixture::ok(old)}},
       refused_host,
       {{std::string(manifest_path), 1}, {"/hop", 0}, {"/old/MANIFEST.json", 0}}},
      {"two redirects within the media host, the second relative",
       {{std::string(manifest_path), hop("/Zelkor/download/a.json")},
        {"/Zelkor/download/a.json", fixture::redirect_to("b.json")},
        {"/Zelkor/download/b.json", fixture::ok(current)}},
       "",
       {{std::string(manifest_path), 1}, {"/Zelkor/download/a.json", 1}, {"/Zelkor/download/b.json", 1}}},
      {"five redirects", chain(5), "", {{std::string(manifest_path), 1}, {"/r4", 1}, {"/r5", 1}}},
      {"six redirects",
       chain(6),
       "公式ISO情報（MANIFEST）を取得できません。too many redirects",
       {{std::string(manifest_path), 1}, {"/r5", 1}, {"/r6", 0}}},
      {"a redirect answer without an address",
       {{std::string(manifest_path), fixture::redirect_to("")}},
       "公式ISO情報（MANIFEST）を取得できません。HTTP 302 without a redirect address",
       {{std::string(manifest_path), 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    start_server();
    server_->route(image_path, fixture::ok(bytes));
    for (const auto& [path, answer] : c.routes) server_->route(path, answer);
    auto iso = fetch_shipping_identity();
    if (c.error.empty()) {
      ASSERT_TRUE(iso) << iso.error();
      EXPECT_EQ(iso->sha256, sha256_hex(bytes));
    } else {
      ASSERT_FALSE(iso) << iso->sha256;
      EXPECT_EQ(iso.error(), c.error);
    }
    for (const auto& [path, count] : c.asked) EXPECT_EQ(server_->requests(path), count) << path;
    EXPECT_EQ(server_->requests_for_host(other), 0u);
    EXPECT_EQ(server_->requests(image_path), 0u);
  }

  // A refused manifest stops the acquisition before any image is asked for.
  server_->route(std::string(manifest_path), fixture::redirect_to(https_url("/hop", other)));
  server_->route("/hop", hop("/old/MANIFEST.json"));
  server_->route("/old/MANIFEST.json", fixture::ok(old));
  auto ensured = ensure_iso(progress_.fn());
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error(), refused_host);
  EXPECT_EQ(server_->requests(image_path), 0u);
  EXPECT_FALSE(fs::exists(partial()));
}

// The manifest's time limit is one for all its hops: each request gets what the ones before it
// left of the 60 seconds, for its retries too. curl here is a script that notes its arguments
// and runs the real one.
TEST_F(Acquisition, TheManifestHopsShareOneTimeLimit) {
  const std::string bytes = image_bytes(1000);
  start_server();
  fixture::TempDir tools("kvib-curl");
  ASSERT_TRUE(fs::copy_file("/usr/bin/curl", tools.path() / "curl"));
  const fs::path log = tools.path() / "arguments";
  // One line "run" and then one line an argument (the -w format holds a line feed of its own).
  const fs::path noting = tools.file("noting-curl", "#!/bin/sh\nprintf '%s\\n' run \"$@\" >> " + log.string() + "\nexec " +
                                                        (tools.path() / "curl").string() + " \"$@\"\n");
  ASSERT_EQ(::chmod(noting.c_str(), 0755), 0);
  // The first answer takes 900 ms: its body comes in four pieces 300 ms apart.
  auto slow = fixture::redirect_to(https_url("/Zelkor/download/next.json"));
  slow.body = "slow";
  slow.piece = 1;
  slow.pause = 300ms;
  server_->route(std::string(manifest_path), slow);
  server_->route("/Zelkor/download/next.json", fixture::ok(manifest_for(sha256_hex(bytes), bytes.size())));
  ASSERT_EQ(::mount(noting.c_str(), "/usr/bin/curl", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  auto iso = fetch_shipping_identity();
  ::umount2("/usr/bin/curl", MNT_DETACH);
  ASSERT_TRUE(iso) << iso.error();

  // "--max-time S" and "--retry-max-time S" of each run, in seconds.
  std::vector<std::pair<double, double>> limits;
  std::istringstream lines(fixture::read_file(log));
  for (std::string line; std::getline(lines, line);) {
    if (line == "run") limits.emplace_back(-1, -1);
    std::string value;
    if (limits.empty() || (line != "--max-time" && line != "--retry-max-time") || !std::getline(lines, value)) continue;
    (line == "--max-time" ? limits.back().first : limits.back().second) = std::stod(value);
  }
  ASSERT_EQ(limits.size(), 2u) << fixture::read_file(log);
  EXPECT_LE(limits[0].first, 60.0);
  EXPECT_GT(limits[0].first, 59.0);
  EXPECT_GE(limits[0].second, 59.0);
  EXPECT_LE(limits[0].second, 60.0);
  EXPECT_LE(limits[1].first, 60.0 - 0.9);
  EXPECT_GT(limits[1].first, 0.0);
  EXPECT_LE(limits[1].second, 59.0);
  EXPECT_GT(limits[1].second, 0.0);
}

// A manifest server that stalls: curl gives up once the 60 seconds are over and tries no more,
// whatever its retries. curl runs under libfaketime with its clocks 60 times as fast.
TEST_F(Acquisition, AStalledManifestEndsAtTheTimeLimit) {
  const std::string manifest = manifest_for(std::string(64, 'a'), 1000);
  start_server();
  server_->route(std::string(manifest_path), fixture::stalled_after(manifest, 10));
  ASSERT_TRUE(fs::exists(KVIB_LIBFAKETIME)) << KVIB_LIBFAKETIME << " (faketime, from scripts/setup)";
  ::setenv("LD_PRELOAD", KVIB_LIBFAKETIME, 1);
  ::setenv("FAKETIME", "+0 x60", 1);
  auto iso = fetch_shipping_identity();
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("FAKETIME");
  ASSERT_FALSE(iso);
  EXPECT_THAT(iso.error(), StartsWith("公式ISO情報（MANIFEST）を取得できません。curl: (28) Operation timed out after "));
  EXPECT_EQ(server_->requests(manifest_path), 1u);
}

// The fetch's own limit, apart from curl's: a manifest that stalls is ended by us when the limit
// is over, however long curl would still wait (its clocks run ten times slower here, under
// libfaketime, so its own --max-time cannot end it first); and once no time is left, no curl is
// started for the next hop (one started here could not run: a device node is bound over it).
TEST_F(Acquisition, TheManifestFetchEndsAtItsOwnLimit) {
  const std::string unavailable = "公式ISO情報（MANIFEST）を取得できません。";
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    bool curl_runs;  // false: exec of curl is refused
    std::size_t requests;
    std::string error;
  } cases[] = {
      {"a stalled answer", 2s, true, 1, unavailable + "no answer within 2 seconds"},
      {"no time left before the first hop", 0ms, false, 0, unavailable + "no answer within 0 seconds"},
  };
  ASSERT_TRUE(fs::exists(KVIB_LIBFAKETIME)) << KVIB_LIBFAKETIME << " (faketime, from scripts/setup)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    start_server();
    server_->route(std::string(manifest_path), fixture::stalled_after(manifest_for(std::string(64, 'a'), 1000), 10));
    if (c.curl_runs) {
      ::setenv("LD_PRELOAD", KVIB_LIBFAKETIME, 1);
      ::setenv("FAKETIME", "+0 x0.1", 1);
    } else {
      ASSERT_EQ(::mount("/dev/null", "/usr/bin/curl", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    }
    auto iso = fetch_shipping_identity(c.limit);
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("FAKETIME");
    if (!c.curl_runs) ::umount2("/usr/bin/curl", MNT_DETACH);
    ASSERT_FALSE(iso) << iso->sha256;
    EXPECT_EQ(iso.error(), c.error);
    EXPECT_EQ(server_->requests(manifest_path), c.requests);
  }
}

// curl is handed the link as the link policy read it, so the request goes where the policy
// looked and nowhere else: a backslash is a "/" (curl would read a user name up to the "@"),
// and brackets and braces are no pattern of curl's (which would make several requests).
TEST_F(Acquisition, TheImageIsFetchedFromTheLinkThePolicyChecked) {
  const std::string bytes = image_bytes(100000);
  start_server();
  const std::string host(settings::media_host), other(fixture::other_host);
  struct Case {
    std::string link;    // in the manifest
    std::string target;  // the request that must reach the media host
  } cases[] = {
      {"https://" + host + "\\Zelkor\\download\\@" + other + "/Zelkor/download/iso/x.iso",
       "/Zelkor/download/@" + other + "/Zelkor/download/iso/x.iso"},
      {"https://" + host + "/Zelkor/download/iso/x[1-3].iso", "/Zelkor/download/iso/x[1-3].iso"},
      {"https://" + host + "/Zelkor/download/iso/x.iso?v={a,b}", "/Zelkor/download/iso/x.iso?v={a,b}"},
  };
  for (const auto& c : cases) {
    std::string link = c.link;
    for (std::size_t at = 0; (at = link.find('\\', at)) != std::string::npos; at += 2) link.insert(at, "\\");
    server_->route(std::string(manifest_path), fixture::ok(manifest_for(sha256_hex(bytes), bytes.size(), link)));
    server_->route(c.target, fixture::ok(bytes));
    auto ensured = ensure_iso(progress_.fn());
    ASSERT_TRUE(ensured) << c.link << ": " << ensured.error();
    EXPECT_EQ(ensured->iso.url, c.link);
    EXPECT_EQ(server_->requests(c.target), 1u) << c.link;
    fs::remove(cache_path());
  }
  EXPECT_EQ(server_->requests_for_host(other), 0u);
}

// A redirect may not leave https, for the manifest (whose digest decides what is written) or
// the image: the manifest's link policy refuses it, curl refuses it for the image, and either
// says so after our sentence.
TEST_F(Acquisition, RedirectsStayOnHttps) {
  const std::string bytes = image_bytes(100000);
  start_server();
  std::string why;
  auto plain = fixture::HttpsServer::start_plain(why, 8080);
  ASSERT_TRUE(plain) << why;
  const std::string plain_base = "http://" + std::string(settings::media_host) + ":8080";
  const std::string refused = "curl: (1) Protocol \"http\" not supported or disabled in libcurl";
  plain->route("/m.json", fixture::ok(manifest_for(sha256_hex(bytes), bytes.size())));
  plain->route("/x.iso", fixture::ok(bytes));

  server_->route(std::string(manifest_path), fixture::redirect_to(plain_base + "/m.json"));
  auto iso = fetch_shipping_identity();
  ASSERT_FALSE(iso) << iso->sha256;
  EXPECT_EQ(iso.error(), "公式ISO情報（MANIFEST）を取得できません。URL scheme must be https: " + plain_base + "/m.json");

  server_->route(std::string(manifest_path), fixture::ok(manifest_for(sha256_hex(bytes), bytes.size())));
  server_->route(image_path, fixture::redirect_to(plain_base + "/x.iso"));
  auto ensured = ensure_iso(progress_.fn());
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error(), download_failed + refused);
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_EQ(plain->requests("/m.json") + plain->requests("/x.iso"), 0u);
}

// A server that stops sending in the middle of the image: curl gives up after 60 seconds with
// less than a byte a second, on each of its four attempts. curl runs under libfaketime with its
// clocks 60 times as fast, so the real arguments play out in seconds.
TEST_F(Acquisition, StalledDownloadEnds) {
  const std::string bytes = image_bytes(2 << 20);
  start_server();
  server_->route(std::string(manifest_path), fixture::ok(manifest_for(sha256_hex(bytes), bytes.size())));
  server_->route(image_path, fixture::stalled_after(bytes, 1 << 20));
  ASSERT_TRUE(fs::exists(KVIB_LIBFAKETIME)) << KVIB_LIBFAKETIME << " (faketime, from scripts/setup)";
  ::setenv("LD_PRELOAD", KVIB_LIBFAKETIME, 1);
  ::setenv("FAKETIME", "+0 x60", 1);
  auto ensured = ensure_iso(progress_.fn());
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("FAKETIME");
  ASSERT_FALSE(ensured);
  const std::string too_slow = "curl: (28) Operation too slow. Less than 1 bytes/sec transferred the last 60 seconds";
  EXPECT_EQ(ensured.error(), download_failed + too_slow + "\n" + too_slow + "\n" + too_slow + "\n" + too_slow);
  EXPECT_EQ(server_->requests(image_path), 4u);
  EXPECT_EQ(progress_.calls.back(), "イメージを取得しています… 50");
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(cache_path()));
}

TEST_F(Acquisition, ServerClosesInTheMiddleOfTheImage) {
  const std::string bytes = image_bytes(1 << 20);
  start_server();
  server_->route(std::string(manifest_path), fixture::ok(manifest_for(sha256_hex(bytes), bytes.size())));
  server_->route(image_path, fixture::cut_off_after(bytes, 300000));
  auto ensured = ensure_iso(progress_.fn());
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error(), download_failed + "curl: (18) transfer closed with 748576 bytes remaining to read");
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(cache_path()));
}

// A curl that cannot be started (a device node bound over it in the namespace: exec is refused).
TEST_F(Acquisition, CurlCannotBeStarted) {
  ASSERT_EQ(::mount("/dev/null", "/usr/bin/curl", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  const std::string denied = std::make_error_code(std::errc::permission_denied).message();
  auto iso = fetch_shipping_identity();
  ::setenv("KVIB_PROFILE", "lab", 1);
  auto ensured = ensure_iso(progress_.fn());
  ::umount2("/usr/bin/curl", MNT_DETACH);
  ASSERT_FALSE(iso);
  EXPECT_EQ(iso.error(), "MANIFEST取得に失敗しました: " + denied);
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error(), "curl実行失敗: " + denied);
}

TEST_F(Acquisition, VerifyFailMessages) {
  const std::string bytes = image_bytes(1000);
  const fs::path file = home_file("f.iso", bytes);
  const std::string digest = sha256_hex(bytes);
  const std::string other(64, '0');
  struct Case {
    fs::path file;
    ResolvedIso iso;
    std::string text;
  } cases[] = {
      {file, {"37-T", "f.iso", digest, "", 1000}, "Lの検証に失敗しました"},
      {file, {"37-T", "f.iso", other, "", 1000},
       "LのSHA256が一致しません（期待 " + other + " / 実際 " + digest + "）"},
      {file, {"37-T", "f.iso", digest, "", 999}, "Lのサイズが一致しません（期待 999 / 実際 1000）"},
      {home_->path() / "missing.iso", {"37-T", "f.iso", digest, "", 1000}, "Lの検証に失敗しました: "},
  };
  for (const auto& c : cases) EXPECT_THAT(verify_fail_message(c.file, c.iso, "L"), StartsWith(c.text));
}

}  // namespace
}  // namespace kvib::fetch_iso
