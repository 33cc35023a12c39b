#include "core/helper.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/device/identity.hpp"
#include "core/text.hpp"

namespace kvib::helper {
namespace {

HelperEvent protocol_failure(std::string message) {
  HelperEvent::Result result;
  result.error = ErrorCode::Protocol;
  result.message = std::move(message);
  return HelperEvent{std::move(result)};
}

HelperEvent success(DeviceCandidate device, std::optional<std::string> usb_sha256) {
  HelperEvent::Result result;
  result.ok = true;
  result.resolved_device = std::move(device);
  result.usb_sha256 = std::move(usb_sha256);
  return HelperEvent{std::move(result)};
}

// The job as the backend gets it: aimed at the disk attached now, as enumerated now (its BSD
// name included), and never a dry run.
WriteJob job_for_backend(const WriteJob& job, const DeviceCandidate& live) {
  WriteJob out = job;
  out.target = live.identity;
  out.dry_run = false;
  return out;
}

HelperEvent dispatch_write(const WriteJob& job, DeviceCandidate live, WriteBackend& backend) {
  if (job.dry_run) return protocol_failure("write refused: job.dry_run is true");
  if (backend.kind() == write::refused_kind) return HelperEvent::failure(Error::RealWriteNotEnabled());

  // A flag of this call alone: no other request can reach it to set it, so a write runs to its
  // end. Progress stays inside the helper: one request, one answer.
  CancelFlag cancel{false};
  const ProgressSink discard = [](const WritePhase&) {};
  auto digest = backend.write_job(job_for_backend(job, live), cancel, discard);
  if (digest) return success(std::move(live), std::move(*digest));

  HelperEvent answer = HelperEvent::failure(digest.error());
  // The only failure that names the device: the job was ready and stopped just short of it.
  if (digest.error().kind() == Error::Kind::WriteStoppedBeforeDeviceOpen)
    std::get<HelperEvent::Result>(answer.as).resolved_device = std::move(live);
  return answer;
}

}  // namespace

std::expected<HelperEvent, Error> dispatch(const HelperRequest& request,
                                           const DeviceSnapshot& devices, WriteBackend& backend) {
  if (request.v != 1) return protocol_failure(text::fill("unsupported v={}", {std::to_string(request.v)}));
  const WriteJob* job = request.cmd.job();
  if (job == nullptr) return protocol_failure("cancel has no in-flight job in this dispatch");

  if (auto shape = job->validate_shape(); !shape) return HelperEvent::failure(shape.error());
  auto live = devices.list();
  if (!live) return HelperEvent::failure(live.error());
  auto match = identity::revalidate_against_live(job->target, *live);
  if (!match) return HelperEvent::failure(match.error());

  if (std::holds_alternative<HelperCommand::Validate>(request.cmd.as))
    return success(std::move(*match), std::nullopt);
  return dispatch_write(*job, std::move(*match), backend);
}

HelperEvent dispatch_json_with_writer(std::string_view text, const DeviceSnapshot& devices,
                                      WriteBackend& backend) {
  auto request = protocol::parse_request(text);
  if (!request) return HelperEvent::failure(request.error());
  auto event = dispatch(*request, devices, backend);
  if (!event) return HelperEvent::failure(event.error());
  return std::move(*event);
}

}  // namespace kvib::helper
