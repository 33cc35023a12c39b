#include "helper/test_fixture.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace kvib::test {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

void drain(int& fd, std::string& into) {
  char buf[4096];
  const ssize_t got = ::read(fd, buf, sizeof buf);
  if (got > 0) {
    into.append(buf, static_cast<std::size_t>(got));
  } else if (got == 0 || errno != EINTR) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)) {}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    finish();
  }
}

Outcome Child::finish() {
  Outcome o;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    std::array<pollfd, 2> fds{{{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) drain(out_fd_, o.out);
    if (fds[1].revents) drain(err_fd_, o.err);
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

Child start_helper(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   std::string_view input) {
  return start_program(KVIB_HELPER_PROGRAM, args, env, input);
}

Child start_program(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, std::string_view input) {
  int in[2], out[2], err[2];
  check(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = env;
  auto argv = c_strings(argv_texts);
  auto envp = c_strings(env_texts);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  errno = rc;
  check(rc == 0, "posix_spawn");
  // Small inputs fit the pipe; a helper that stops reading early must not block the test.
  ::signal(SIGPIPE, SIG_IGN);
  std::string_view rest = input;
  while (!rest.empty()) {
    const ssize_t put = ::write(in[1], rest.data(), rest.size());
    if (put <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(put));
  }
  ::close(in[1]);
  return Child(pid, out[0], err[0]);
}

Outcome run_helper(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   std::string_view input) {
  return start_helper(args, env, input).finish();
}

DeviceCandidate usb_stick(std::string serial, std::uint64_t size, std::string bsd_name) {
  DeviceIdentity id = DeviceIdentity::make(serial, "Zelkor", "Transit Stick", size, Bus::Usb, false);
  id.vendor_id = 0x0781;
  id.product_id = 0x5581;
  id.mac_bsd_name = std::move(bsd_name);
  return DeviceCandidate::from_identity(std::move(id));
}

std::filesystem::path write_fixture(const TempDir& dir, const std::vector<DeviceCandidate>& devices) {
  const auto path = dir.path() / "fixture.json";
  write_file(path, device::candidates_to_json(devices));
  return path;
}

WriteJob job_for(const DeviceCandidate& target, std::filesystem::path image, std::string sha256,
                 std::uint64_t size) {
  WriteJob job;
  job.job_id = "job-1";
  job.image_path = std::move(image);
  job.expected_sha256 = std::move(sha256);
  job.expected_size = size;
  job.write_mode = "raw-dd-hybrid";
  job.target = target.identity;
  job.confirmed_label = target.display_name();
  return job;
}

std::string write_request(const WriteJob& job) {
  return protocol::request_to_json(HelperRequest{1, HelperCommand{HelperCommand::Write{job}}}).value();
}

std::string validate_request(const WriteJob& job) {
  return protocol::request_to_json(HelperRequest{1, HelperCommand{HelperCommand::Validate{job}}}).value();
}

HelperEvent::Result read_result(std::string_view line) {
  const auto event = protocol::parse_event(line);
  EXPECT_TRUE(event.has_value()) << line;
  if (!event || !event->result()) {
    ADD_FAILURE() << "not a result event: " << line;
    return {};
  }
  return *event->result();
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return text::hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace kvib::test
