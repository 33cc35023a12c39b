#include "app/fetch_iso.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>
#include <variant>

#include "core/catalog.hpp"
#include "core/catalog/builtin_images.hpp"
#include "core/checksum.hpp"
#include "core/linux/process.hpp"
#include "core/profile.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "kvib/settings.hpp"

namespace kvib::fetch_iso {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view curl_program = "/usr/bin/curl";
constexpr std::chrono::milliseconds sample_interval{500};
// A manifest is a few hundred bytes; more than this is no manifest, and is not read on.
constexpr std::size_t manifest_limit = 1 << 20;
const std::string manifest_unavailable = "公式ISO情報（MANIFEST）を取得できません。";

std::string manifest_url() { return "https://" + std::string(settings::media_host) + "/Zelkor/download/MANIFEST.json"; }

// The link goes to curl as our parser writes it back out, so curl fetches from the host the
// link policy checked (curl reads a "\" or an "@" its own way), never takes "[ ] { }" for a
// pattern of several links (-g), and follows no redirect away from https.
std::vector<std::string> with_link(std::vector<std::string> args, const url::Url& link) {
  args.insert(args.end(), {"-g", "--proto", "=https", "--proto-redir", "=https", link.href()});
  return args;
}

// curl's complaint as a user can read it: never ill-formed, no blank lines around it.
std::string curl_message(const std::string& err) { return std::string(text::trim_white_space(text::to_valid_utf8(err))); }

// The manifest decides which image is written, so every address it is redirected to must be the
// media host's, judged before it is asked: a host on the way must not choose it, not even by
// sending back to an older manifest on the media host. So curl follows no redirect itself; each
// hop is a request of its own, at most this many after the first.
constexpr int manifest_redirects = 5;
// One limit for the whole fetch, every hop and every retry of curl's together.
constexpr std::chrono::milliseconds manifest_time_limit{60000};

// A fetch's limit and the moment it runs out.
struct TimeLimit {
  std::chrono::milliseconds length;
  std::chrono::steady_clock::time_point end;
};

// After the transfer curl says how the server answered, on standard error (standard output is
// the body), on a line of its own after its error lines: the status and, for a redirect, the
// address it names, made absolute.
constexpr std::string_view answer_marker = "kvib-manifest-answer ";

// Seconds as curl reads them, to the millisecond.
std::string seconds_text(std::chrono::milliseconds time) {
  const auto ms = time.count();
  std::string fraction = std::to_string(ms % 1000);
  return std::to_string(ms / 1000) + "." + std::string(3 - fraction.size(), '0') + fraction;
}

// No -L: a redirect is answered to us, not followed. Each request gets what is left of the
// limit, for its retries too (curl starts each retry with a fresh --max-time, and takes
// --retry-max-time in whole seconds only, where 0 would mean no limit); a retry that would still
// run past the limit is ended by us.
std::vector<std::string> manifest_arguments(const url::Url& link, std::chrono::milliseconds left) {
  const auto whole_seconds = std::max<std::chrono::milliseconds::rep>(1, left.count() / 1000);
  return with_link({"-fsS", "--retry", "3", "--retry-delay", "2", "--retry-max-time", std::to_string(whole_seconds),
                    "--connect-timeout", "30", "--max-time", seconds_text(left), "-w",
                    "%{stderr}" + std::string(answer_marker) + "%{response_code} %{redirect_url}\n"},
                   link);
}

// How the server answered one request of the manifest.
struct ManifestAnswer {
  unsigned status = 0;
  std::string redirect;  // the address a redirect names; empty when none
  std::string body;

  bool is_redirect() const { return status >= 300 && status < 400; }
};

// Takes curl's last marker line off `err` and reads it into `answer`; false when there is no
// such line.
bool take_answer_line(std::string& err, ManifestAnswer& answer) {
  for (std::size_t end = err.size(); end > 0;) {
    const std::size_t newline = err.rfind('\n', end - 1);
    const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
    const std::string_view line = std::string_view(err).substr(start, end - start);
    if (line.starts_with(answer_marker)) {
      const std::string_view rest = line.substr(answer_marker.size());
      const std::size_t blank = rest.find(' ');
      answer.status = text::parse_decimal<unsigned>(rest.substr(0, blank)).value_or(0);
      if (blank != std::string_view::npos) answer.redirect = text::trim_white_space(rest.substr(blank + 1));
      err.erase(start, end - start);
      return true;
    }
    end = newline == std::string::npos ? 0 : newline;
  }
  return false;
}

std::string out_of_time(const TimeLimit& limit) {
  return manifest_unavailable + "no answer within " + std::to_string(limit.length.count() / 1000) + " seconds";
}

// One request of the manifest fetch, ended when `limit` runs out whatever curl's retries would
// still do; none is started once it has.
std::expected<ManifestAnswer, std::string> request_manifest(const url::Url& address, const TimeLimit& limit) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit.end - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::unexpected(out_of_time(limit));
  linux::ProcessOptions options;
  options.output_limit = manifest_limit;
  options.deadline = limit.end;
  auto ran = linux::run_program(std::string(curl_program), manifest_arguments(address, left), options);
  if (!ran) return std::unexpected("MANIFEST取得に失敗しました: " + ran.error().message());
  if (ran->timed_out) return std::unexpected(out_of_time(limit));
  // Before the exit status: the curl we ended answers a signal.
  if (ran->output_cut)
    return std::unexpected("公式ISO情報が不正です: MANIFEST is larger than " + std::to_string(manifest_limit) + " bytes");
  ManifestAnswer answer;
  const bool told = take_answer_line(ran->err, answer);
  if (!ran->succeeded()) return std::unexpected(manifest_unavailable + curl_message(ran->err));
  if (!told) return std::unexpected(manifest_unavailable + "curl did not say how the server answered");
  answer.body = std::move(ran->out);
  return answer;
}

// The next address of the manifest, as the link policy reads it, or why it is refused.
std::expected<url::Url, std::string> judge_hop(const std::string& address) {
  auto parsed = url::parse(address);
  if (!parsed) return std::unexpected("the manifest was redirected to an address that cannot be read: " + address);
  if (auto host = catalog::validate_media_host(*parsed, address); !host) return std::unexpected(host.error().display());
  return *parsed;
}

// The manifest text, read.
std::expected<ResolvedIso, std::string> read_manifest(const std::string& body) {
  if (!text::is_valid_utf8(body)) return std::unexpected("MANIFESTがUTF-8ではありません");
  auto iso = shipping_manifest::parse_shipping_manifest(body);
  if (!iso) return std::unexpected("公式ISO情報が不正です: " + iso.error().display());
  return *iso;
}

// Silent but for curl's own error lines (the progress comes from sampling the file); no time
// limit, since big images on slow links need long, but a transfer that brings less than a
// byte a second for a minute is dead.
std::vector<std::string> image_arguments(const fs::path& partial, const url::Url& link) {
  return with_link({"-fsSL", "--retry", "3", "--retry-delay", "2", "--connect-timeout", "30", "--speed-limit", "1",
                    "--speed-time", "60", "-o", partial.string()},
                   link);
}

// An environment variable that names an absolute folder: set, valid UTF-8, beginning with "/".
// A relative one would be read against whatever folder a process runs in (the helper's own,
// for the image path of a write).
std::optional<fs::path> env_folder(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !text::is_valid_utf8(value) || !fs::path(value).is_absolute()) return std::nullopt;
  return fs::path(value);
}

fs::path partial_path(const fs::path& cache_path) { return fs::path(cache_path).replace_extension("iso.partial"); }

void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

bool names_regular_file(const fs::path& file) {
  std::error_code ec;
  return fs::is_regular_file(file, ec);
}

bool verifies(const fs::path& file, const ResolvedIso& iso) {
  auto outcome = checksum::verify_file(file, iso.sha256, iso.size);
  return outcome && std::holds_alternative<VerifyOutcome::Match>(outcome->value);
}

// ---- the cache folder (system calls: the folder must be this user's alone) ----

// Another user who could write the folder, or who owns it or a link in its place, could plant
// the partial file as a link into any file of ours, or change a cached image after we checked
// it. So the folder is made 0700, and one that is there already must be our own folder that
// nobody else can write.
std::expected<void, std::string> check_private_folder(const fs::path& folder) {
  struct stat link{}, st{};
  if (::lstat(folder.c_str(), &link) != 0 || ::stat(folder.c_str(), &st) != 0)
    return std::unexpected(std::string("cache mkdir: ") + std::strerror(errno));
  const uid_t me = ::geteuid();
  if (!S_ISDIR(st.st_mode)) return std::unexpected("cache mkdir: " + folder.string() + " is not a folder");
  if (link.st_uid != me || st.st_uid != me)
    return std::unexpected("cache mkdir: " + folder.string() + " belongs to another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return std::unexpected("cache mkdir: " + folder.string() + " can be written by other users");
  return {};
}

std::expected<void, std::string> ensure_private_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (ec) return std::unexpected("cache mkdir: " + ec.message());
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return std::unexpected(std::string("cache mkdir: ") + std::strerror(errno));
  return check_private_folder(folder);
}

// ---- the steps of the acquisition ----

ResolvedIso lab_identity() {
  const ActiveIso active = catalog::active_iso();
  return ResolvedIso{active.version, active.filename, active.sha256, catalog::active_iso_url(), active.size};
}

std::optional<fs::path> verified_developer_copy(const ResolvedIso& iso) {
  for (const auto& location : developer_copies(iso.filename))
    if (names_regular_file(location) && verifies(location, iso)) return location;
  return std::nullopt;
}

// Verifies the partial file and moves it into place, or explains why it does not match (and
// deletes it).
std::expected<EnsuredIso, std::string> settle(const fs::path& partial, const fs::path& cache_path,
                                              const ResolvedIso& iso, std::string_view label,
                                              const ProgressFn& progress) {
  if (!verifies(partial, iso)) {
    std::string why = verify_fail_message(partial, iso, label);
    remove_quietly(partial);
    return std::unexpected(std::move(why));
  }
  std::error_code ec;
  fs::rename(partial, cache_path, ec);
  if (ec) return std::unexpected("ISO rename: " + ec.message());
  progress("イメージの準備が完了しました", 100);
  return EnsuredIso{cache_path, iso};
}

std::expected<EnsuredIso, std::string> copy_developer_file(const fs::path& source, const fs::path& cache_path,
                                                           const ResolvedIso& iso, const ProgressFn& progress) {
  if (auto made = ensure_private_folder(cache_path.parent_path()); !made) return std::unexpected(made.error());
  progress("準備しています…", 0);
  const fs::path partial = partial_path(cache_path);
  remove_quietly(partial);
  std::error_code ec;
  fs::copy_file(source, partial, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected("ISO copy " + source.string() + ": " + ec.message());
  progress("イメージを確認しています…", 95);
  return settle(partial, cache_path, iso, "ローカルISO", progress);
}

std::uint8_t download_percent(std::uint64_t have, std::uint64_t size) {
  const std::uint64_t total = size == 0 ? 1 : size;
  const std::uint64_t done = std::min(have, total);
  const std::uint64_t percent = total > UINT64_MAX / 100 ? done / (total / 100) : done * 100 / total;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(percent, 99));
}

using CurlRun = std::expected<linux::ProcessResult, std::error_code>;

// curl on one extra thread; this thread samples the partial file's size meanwhile, and waits
// for the thread's end with the sampling interval as its timeout, so curl's end is seen at once.
std::expected<CurlRun, std::string> run_curl_sampling(const std::vector<std::string>& args, const fs::path& partial,
                                                      std::uint64_t size, const ProgressFn& progress) {
  std::promise<CurlRun> promise;
  std::future<CurlRun> done = promise.get_future();
  std::thread download;
  try {
    download = std::thread([&promise, args] {
      try {
        promise.set_value(linux::run_program(std::string(curl_program), args));
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("ダウンロードスレッドを開始できません: ") + e.what());
  }
  do {
    std::error_code ec;
    const std::uintmax_t have = fs::file_size(partial, ec);
    if (!ec) progress("イメージを取得しています…", download_percent(have, size));
  } while (done.wait_for(sample_interval) != std::future_status::ready);
  download.join();
  try {
    return done.get();
  } catch (...) {
    return std::unexpected("ダウンロードスレッド異常終了");
  }
}

std::expected<EnsuredIso, std::string> download(const fs::path& cache_path, const ResolvedIso& iso,
                                                const ProgressFn& progress) {
  auto link = catalog::validate_media_url(iso.url);
  if (!link) return std::unexpected("URL拒否: " + link.error().display());
  if (auto made = ensure_private_folder(cache_path.parent_path()); !made) return std::unexpected(made.error());
  const fs::path partial = partial_path(cache_path);
  remove_quietly(partial);
  progress("イメージを取得しています…", 0);
  auto ran = run_curl_sampling(image_arguments(partial, *link), partial, iso.size, progress);
  if (!ran) return std::unexpected(ran.error());
  if (!*ran) return std::unexpected("curl実行失敗: " + ran->error().message());
  if (!(*ran)->succeeded()) {
    remove_quietly(partial);
    return std::unexpected("ダウンロードに失敗しました（ネットワークを確認してください）。" + curl_message((*ran)->err));
  }
  progress("イメージを確認しています…", 99);
  return settle(partial, cache_path, iso, "ダウンロードしたISO", progress);
}

}  // namespace

std::expected<ResolvedIso, std::string> fetch_shipping_identity() {
  return fetch_shipping_identity(manifest_time_limit);
}

std::expected<ResolvedIso, std::string> fetch_shipping_identity(std::chrono::milliseconds limit) {
  auto link = catalog::validate_media_url(manifest_url());
  if (!link) return std::unexpected("MANIFEST URL拒否: " + link.error().display());
  const TimeLimit time_limit{limit, std::chrono::steady_clock::now() + limit};
  url::Url address = std::move(*link);
  for (int redirects = 0;; ++redirects) {
    const ManifestAnswer answer = KVIB_TRY(request_manifest(address, time_limit));
    if (!answer.is_redirect()) return read_manifest(answer.body);
    // A redirect's body is no manifest, whatever it holds.
    if (answer.redirect.empty())
      return std::unexpected(manifest_unavailable + "HTTP " + std::to_string(answer.status) +
                             " without a redirect address");
    if (redirects == manifest_redirects) return std::unexpected(manifest_unavailable + "too many redirects");
    auto next = judge_hop(answer.redirect);
    if (!next) return std::unexpected(manifest_unavailable + next.error());
    address = std::move(*next);
  }
}

std::expected<EnsuredIso, std::string> ensure_iso(const ProgressFn& progress) {
  progress("公式ISO情報を確認しています…", std::nullopt);
  ResolvedIso iso;
  if (profile::current_profile() == Profile::Lab) {
    iso = lab_identity();
  } else {
    auto shipping = fetch_shipping_identity();
    if (!shipping) return std::unexpected(shipping.error());
    iso = std::move(*shipping);
  }
  const fs::path cache_path = cache_iso_path_for(iso.filename);
  progress("準備しています…", std::nullopt);
  // A cache file that does not verify stays unmentioned; a later success replaces it. One in a
  // folder that another user owns or can write is no cache of ours: that user could change it
  // after the check.
  if (names_regular_file(cache_path)) {
    if (auto ours = check_private_folder(cache_path.parent_path()); !ours) return std::unexpected(ours.error());
    if (verifies(cache_path, iso)) {
      progress("イメージを確認しました", 100);
      return EnsuredIso{cache_path, iso};
    }
  }
  if (auto copy = verified_developer_copy(iso)) return copy_developer_file(*copy, cache_path, iso, progress);
  return download(cache_path, iso, progress);
}

fs::path cache_folder() {
  const std::string app_id(settings::app_id);
  if (auto xdg = env_folder("XDG_CACHE_HOME")) return *xdg / app_id;
  if (auto home = env_folder("HOME")) return *home / ".cache" / app_id;
  return fs::path("/tmp") / app_id;
}

fs::path cache_iso_path_for(std::string_view filename) { return cache_folder() / filename; }

fs::path cache_iso_path() { return cache_iso_path_for(catalog::active_iso().filename); }

std::string verify_fail_message(const fs::path& file, const ResolvedIso& iso, std::string_view label) {
  const std::string l(label);
  auto outcome = checksum::verify_file(file, iso.sha256, iso.size);
  if (!outcome) return text::fill("{}の検証に失敗しました: {}", {l, outcome.error().display()});
  if (auto* size = std::get_if<VerifyOutcome::SizeMismatch>(&outcome->value))
    return text::fill("{}のサイズが一致しません（期待 {} / 実際 {}）",
                      {l, std::to_string(size->expected), std::to_string(size->actual)});
  if (auto* hash = std::get_if<VerifyOutcome::HashMismatch>(&outcome->value))
    return text::fill("{}のSHA256が一致しません（期待 {} / 実際 {}）", {l, hash->expected, hash->actual});
  return text::fill("{}の検証に失敗しました", {l});
}

std::optional<fs::path> machine_path(std::string_view location) {
  const fs::path path(location);
  if (path.is_absolute()) return path;
  auto home = env_folder("HOME");
  if (!home) return std::nullopt;
  return *home / path;
}

std::vector<fs::path> developer_copies(std::string_view filename) {
  std::vector<fs::path> out;
  for (auto folder : {settings::developer_iso_folder_1, settings::developer_iso_folder_2})
    if (auto placed = machine_path(folder)) out.push_back(*placed / filename);
  if (auto file = machine_path(settings::developer_iso_file)) out.push_back(*file);
  return out;
}

std::optional<fs::path> developer_folder() { return machine_path(settings::developer_iso_folder_1); }

}  // namespace kvib::fetch_iso
