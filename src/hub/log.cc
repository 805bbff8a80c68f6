/*
 * Turns dynamic values into log text and ties each Logger to a LogWriter, shared for standard
 * output or its own for a given descriptor.
 */
#include "hub/log.h"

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

Logger::Logger() {
  // Never destroyed: any thread may log until the process ends.
  static const auto* const standard_output = new std::shared_ptr<LogWriter>(
      std::make_shared<LogWriter>(STDOUT_FILENO, kLogWaitingBytes));
  // The static's reference outlives every Logger, so ~LogWriter and its last flush never run here:
  // lines still waiting at exit need a Flush.
  writer_ = *standard_output;
}

Logger::Logger(int fd, size_t limit)
    : writer_(std::make_shared<LogWriter>(fd, limit)) {}

bool Logger::Flush(std::chrono::milliseconds limit) const {
  // Fixed once as a deadline, so wake-ups for other lines don't lengthen the wait.
  return writer_->Flush(std::chrono::steady_clock::now() + limit);
}

}  // namespace kst::hub
