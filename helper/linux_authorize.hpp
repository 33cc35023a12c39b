// The user's consent to a disk write, from polkit: before the raw backend opens anything for a
// request of a service peer, polkit must say yes to the write action for that very process (its
// pid, start time and uid as the service took them when it accepted the connection). The
// question may wait minutes on a dialog, so it is never asked inside a request: a request that
// reaches the consent point without an answer is set aside by the service, which asks pkcheck
// as a child its loop watches, and handles the request again once the answer is in.
//
// pkcheck's documented statuses tell polkit's no apart from polkit failing: 0 is yes; 1 (not
// authorized), 2 (authentication needed and no agent) and 3 (dialog dismissed) are a refusal,
// `ElevationDenied`, and so is 127 for a process polkit finds replaced (its pid now another
// process's): the process that asked is gone. Anything else (127 another error while checking,
// 126 no system bus or options pkcheck rejects, a signal, a status pkcheck does not document,
// pkcheck that cannot be started) is no write either, but answered as what it is, `Io` "polkit
// could not answer: " and pkcheck's first line of standard error, cleaned. polkitd that went
// away under the question (restarted by an upgrade, crashed) is asked once more.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device/identity.hpp"
#include "core/error.hpp"
#include "core/linux/fd.hpp"
#include "core/linux/process.hpp"
#include "core/linux/requester.hpp"
#include "helper/linux_target.hpp"

namespace kvib::linux_authorize {

// The disk a write would erase, as the question names it to the user: polkit substitutes these
// details into the action's message ($(drive)). Vendor, model and serial come from the stick
// itself, so they are cleaned first (`clean_detail`).
struct DiskDetails {
  std::string vendor;
  std::string model;
  std::string size;    // as the page shows it: "14.9GB"
  std::string serial;
  std::string device;  // "/dev/sdb"
  // What the kernel knows first, then the stick's own texts, each between U+2068 FIRST STRONG
  // ISOLATE and U+2069 POP DIRECTIONAL ISOLATE: "<device> (<size>)", then ": <vendor> <model>"
  // unless both are empty, then ", serial <serial>" unless it is empty:
  // "/dev/sdc (14.9GB): ⁨SanDisk Cruzer⁩, serial ⁨4C530001230921⁩".
  std::string drive() const;
  bool operator==(const DiskDetails&) const = default;
};

inline constexpr std::size_t max_detail_bytes = 64;
// The most of pkcheck's line of standard error that an answer carries.
inline constexpr std::size_t max_error_line_bytes = 200;

// The details of the listed disk `disk` at `device_path`.
DiskDetails disk_details(const DeviceIdentity& disk, std::string_view device_path);

// A text from a device fit for the dialog: valid UTF-8; the characters of Unicode general
// categories Cc (controls), Cf (format: bidi controls, zero-width characters, the byte-order
// mark) and Zl, Zp (line and paragraph separators) removed; white space and combining marks
// (Mn, Me) at its start and white space at its end trimmed; "<", ">" and "&" replaced by U+FF1C,
// U+FF1E and U+FF06, so that no agent reads markup in it; then cut to at most `max_bytes` bytes
// at a character boundary. pkcheck's line of standard error is cleaned the same way before it
// reaches an answer (and a terminal), with `max_error_line_bytes`.
std::string clean_detail(std::string_view text, std::size_t max_bytes = max_detail_bytes);

// What polkit answered for the request the calling thread handles: not asked yet, yes, no, or
// no answer at all (polkit failed), with the text that says why.
class Verdict {
 public:
  enum class Kind { NotAsked, Yes, No, Unanswered };
  static constexpr Kind NotAsked = Kind::NotAsked, Yes = Kind::Yes, No = Kind::No;
  // Implicit: a kind without a text is a verdict (`Verdict::No`).
  Verdict(Kind kind = Kind::NotAsked) : kind_(kind) {}
  // polkit could not answer: `why` is the text of the request's `Io` answer.
  static Verdict unanswered(std::string why);
  Kind kind() const { return kind_; }
  const std::string& why() const { return why_; }
  bool operator==(const Verdict&) const = default;

 private:
  Kind kind_;
  std::string why_;
};

// "Verdict::No", "Verdict::Unanswered(\"…\")" with the text's controls written as \xNN: how a
// failing test shows a verdict.
std::ostream& operator<<(std::ostream& out, const Verdict& verdict);

// The consent of the request the calling thread handles while the scope lives. The service
// opens one around every request of a peer, with the verdict of an earlier ask or NotAsked, and
// with a verdict the disk its question named: a yes holds for that disk alone.
class ConsentScope {
 public:
  explicit ConsentScope(Verdict verdict, std::optional<linux_target::KernelDisk> named = std::nullopt);
  ~ConsentScope();
  ConsentScope(const ConsentScope&) = delete;
  ConsentScope& operator=(const ConsentScope&) = delete;

  // Whether the request came to the consent point with no verdict: its answer is then no answer,
  // and the service asks polkit before handling it again, naming the disk `details()` shows
  // and keeping the disk `disk()` is.
  bool needs_asking() const;
  const DiskDetails& details() const;
  const std::optional<linux_target::KernelDisk>& disk() const;
};

// The consent point of a write, right before the image is opened, for the listed disk `disk`
// shown as `details`. With no peer process (standard input, the private socket) the thread acts
// for nobody or for the helper's own caller: nothing to ask, and nothing held (an empty disk).
// With polkit's yes for the peer process: the disk its question named, which must be the disk
// the write holds open before anything is unmounted or written. When polkit could not answer,
// the `Io` error saying so. Otherwise `ElevationDenied`; without a scope or a verdict too, so a
// request answered before it was asked about is a refusal.
[[nodiscard]] std::expected<std::optional<linux_target::KernelDisk>, Error> require_consent(
    const DiskDetails& details, const linux_target::KernelDisk& disk);

// The longest a question may wait for the user before it counts as no, unless the service is
// given another bound (`linux_service::Roots`, set only by test programs).
inline constexpr std::chrono::minutes consent_timeout{10};

// One question to polkit in flight: "/usr/bin/pkcheck --action-id <write action> --process
// PID,START,UID --detail KEY VALUE ... --allow-user-interaction" for a peer process, which the desktop's agent may turn
// into a dialog. `pidfd` becomes readable when pkcheck has ended.
class Question {
 public:
  // Starts pkcheck for `requester`'s process, naming `disk`, to be answered within `bound`. When
  // it has no process, or that pid no longer runs as the requester's user (ended, or taken by
  // another user's process), no; when pkcheck cannot be started, polkit could not answer.
  [[nodiscard]] static std::expected<Question, Verdict> ask(const linux::Requester& requester, const DiskDetails& disk,
                                                            std::chrono::steady_clock::duration bound);

  int pidfd() const { return pidfd_.get(); }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  // pkcheck's verdict (`verdict_of`), once pidfd is readable. Nothing when polkitd went away
  // under the question and the deadline is still ahead: pkcheck has then been started once more
  // with the same question and deadline, and `pidfd` is the new one's. A question is asked at
  // most twice.
  [[nodiscard]] std::optional<Verdict> answer();

 private:
  Question(linux::Process pkcheck, linux::UniqueFd pidfd, std::vector<std::string> arguments,
           std::chrono::steady_clock::time_point deadline);
  linux::Process pkcheck_;
  linux::UniqueFd pidfd_;
  std::vector<std::string> arguments_;
  std::chrono::steady_clock::time_point deadline_;
  bool asked_again_ = false;
};

// The verdict of an ended pkcheck by its documented statuses: 0 yes; 1, 2, 3 no, and 127 for a
// process polkit finds replaced; anything else polkit could not answer, with pkcheck's first line
// of standard error cleaned and bounded (`clean_detail`, `max_error_line_bytes`), or how it
// ended when that leaves nothing.
Verdict verdict_of(const linux::ProcessResult& pkcheck);

// Whether the verdict says polkitd went away (the bus: no reply, no such service, disconnected),
// so that asking again may reach a polkitd the bus starts anew.
bool polkitd_went_away(const Verdict& verdict);

// The arguments pkcheck gets for `process` of user `uid` and the disk `disk`.
std::vector<std::string> pkcheck_arguments(const linux::ProcessSubject& process, uid_t uid, const DiskDetails& disk);

}  // namespace kvib::linux_authorize
