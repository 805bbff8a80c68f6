#include "hub/log.h"

#include <errno.h>
#include <fmt/format.h>
#include <unistd.h>

#include "js/json.h"
#include "js/number.h"

namespace kst::hub {

std::string LogValueString(const js::Value& v) {
  switch (v.kind()) {
    case js::Value::Kind::kUndefined:
      return "undefined";
    case js::Value::Kind::kBoolean:
      return v.AsBool() ? "true" : "false";
    case js::Value::Kind::kNumber:
      return js::NumberString(v.AsNumber());
    case js::Value::Kind::kString:
      return v.AsString();
    default:
      return js::Stringify(v);
  }
}

void Logger::Write(std::string_view line) const {
  // One write carries the whole line; the loop only finishes a write that
  // a signal or a full pipe cut short, so nothing is lost.
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace kst::hub
