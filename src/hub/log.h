// The hub log: one time-stamped line for every event worth knowing later.
//
// A line is the UTC time stamp (2026-03-01T09:05:07.040Z: milliseconds
// truncated, always 24 characters), then the text of each value after a
// single space, then a line feed. People read it; no program parses it.
#pragma once

#include <chrono>
#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/limits.h"
#include "base/time_stamp.h"
#include "hub/log_writer.h"
#include "js/value.h"

namespace kst::hub {

// The log text of a dynamic value: "undefined", "true"/"false", a number
// as JavaScript writes it, a string as it is (no quotes, no escapes), and
// anything else (null, arrays, objects) as compact JSON.
std::string LogValueString(const js::Value& v);

// The log text of one value, by its kind: machine integers in decimal,
// truth values as "true"/"false", doubles as JavaScript writes numbers,
// texts as they are, errors as their message, and dynamic values (or
// anything that converts to one, such as objects, arrays and lists of
// strings) as LogValueString. Never shortened.
template <class T>
std::string LogString(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::same_as<D, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::integral<D> && !std::same_as<D, char>) {
    return std::to_string(v);
  } else if constexpr (std::floating_point<D>) {
    return LogValueString(js::Value(static_cast<double>(v)));
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::derived_from<D, Error>) {
    return v.message();
  } else if constexpr (std::constructible_from<js::Value, const T&>) {
    return LogValueString(js::Value(v));
  } else {
    static_assert(std::constructible_from<js::Value, const T&>,
                  "no log text for this type");
  }
}

// Lists of values that are not dynamic values themselves are written as
// JSON arrays of their elements.
template <class T>
  requires(!std::constructible_from<js::Value, const std::vector<T>&>)
std::string LogString(const std::vector<T>& list) {
  js::Array a;
  a.reserve(list.size());
  for (const T& e : list) a.emplace_back(e);
  return LogValueString(js::Value(std::move(a)));
}

// Writes log lines to a file descriptor (the hub's standard output unless
// told otherwise) through a LogWriter (log_writer.h): a line is made and
// queued in the caller, and written by the writer's thread in one write,
// so lines never mix and a log that cannot keep up holds up no caller.
// Copies share the writer. Safe to use from any thread without a lock.
// Write errors are ignored.
class Logger {
 public:
  // Logs to standard output, through the one writer every Logger made so
  // shares.
  Logger();
  // Logs to `fd` through a writer of its own, which lets `limit` bytes of
  // lines wait. `fd` stays the caller's to close.
  explicit Logger(int fd, size_t limit = kLogWaitingBytes);

  template <class... V>
  void Log(const V&... values) const {
    std::string line = TimeStamp(std::chrono::system_clock::now());
    ((line += ' ', line += LogString(values)), ...);
    line += '\n';
    writer_->Put(std::move(line));
  }

  // Waits until every line logged before the call is written (or told as
  // lost), for at most `limit`; false when some still wait.
  bool Flush(std::chrono::milliseconds limit = kLogFlushLimit) const;

 private:
  std::shared_ptr<LogWriter> writer_;
};

}  // namespace kst::hub
