// The helper's one-shot local transports and the request handler every transport shares. Each
// transport serves exactly one request per process start; what goes wrong inside the request is
// the dispatcher's answer, and only failures of the transport itself come back as errors.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/helper.hpp"
#include "core/write.hpp"

namespace kvib::transport {

// One request text (white space at both ends does not count, a line feed included) dispatched
// with the pair; the answer as compact JSON without a line feed. Runs the whole request, a full
// device write and read-back included, and never fails.
std::string handle_line(std::string_view request, const DeviceSnapshot& devices, WriteBackend& backend);

// Reads one line from `in_fd` (up to and including the first line feed, or to the end of input;
// nothing read gives the empty line), answers it and writes the answer and a line feed to
// `out_fd`. Input after the first line is never handled. The image of a write is opened with the
// rights of the user who started the helper (its real user and groups). Fails with the system's error text when
// reading or writing fails, or when the line is not valid UTF-8.
[[nodiscard]] std::expected<void, std::string> serve_stdin(const DeviceSnapshot& devices, WriteBackend& backend,
                                             int in_fd = 0, int out_fd = 1);

// Binds a stream socket at `path` that only the helper's own user can reach (mode 0600, created
// under umask 077), accepts one connection, refuses a peer that is neither root nor the helper's
// effective user, reads one line, answers it on the connection (the image of a write opened with
// the peer's user and groups) and removes the socket file. A
// stale socket at the path is removed first; any other kind of file there is left alone and the
// bind fails. Every descriptor is close-on-exec, and a peer that has gone away gives an error,
// never a signal. A failure after binding leaves the socket file in place.
[[nodiscard]] std::expected<void, std::string> serve_unix_socket(const std::string& path, const DeviceSnapshot& devices,
                                                   WriteBackend& backend);

}  // namespace kvib::transport
