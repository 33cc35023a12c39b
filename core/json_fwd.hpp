// The JSON layer's names for headers that only declare a record's reader and writer: the value
// type, the reading error and the reader template, without nlohmann's full header. Code that
// parses, reads or builds values includes core/json.hpp.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kvib::json {

using Value = nlohmann::ordered_json;

// A reading error: what went wrong and, for errors inside a record, the key path to the value
// (such as `job.target.bus`); for documents read with `read_document`, also where in the text
// reading stopped (line and column from 1; 0 when not known).
struct ReadError {
  std::string message;
  std::string path;
  std::size_t line = 0;
  std::size_t column = 0;
  // The message, followed by " at `path`" when the path is known and by the line and column
  // when they are: "… at `iso.size`, line 3, column 14", "missing field `schema` at line 1, column 2".
  std::string text() const;
};

template <class T>
using Read = std::expected<T, ReadError>;

// Readers for one type. Scalars are defined in core/json.hpp; each record module defines
// `template <> struct Reader<Record>` beside the record.
template <class T>
struct Reader;

}  // namespace kvib::json
