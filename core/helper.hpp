// The helper's request dispatcher and the disk source it takes its live list from.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "core/device.hpp"
#include "core/error.hpp"
#include "core/protocol.hpp"
#include "core/write.hpp"

namespace kvib {

// The dispatcher's source of the live disk list: any disk source, under the name the dispatcher
// knows it by.
using DeviceSnapshot = DeviceEnumerator;

}  // namespace kvib

namespace kvib::helper {

// Runs one request to its end and answers it with one result event: version, command, job
// shape, one fresh disk list, re-validation of the target against it, then for a write the
// dry-run and backend-kind refusals and the backend's `write_job` with the target replaced by
// the live disk's identity and `dry_run` cleared. Every failure is answered as a result event;
// the error side of the result is never used and exists for callers that build requests.
[[nodiscard]] std::expected<HelperEvent, Error> dispatch(const HelperRequest& request,
                                           const DeviceSnapshot& devices, WriteBackend& backend);

// Reads a request text and dispatches it. Any text, valid or not, gets exactly one result
// event; an unreadable one is answered with code protocol and "helper protocol error: ...".
HelperEvent dispatch_json_with_writer(std::string_view text, const DeviceSnapshot& devices,
                                      WriteBackend& backend);

}  // namespace kvib::helper
