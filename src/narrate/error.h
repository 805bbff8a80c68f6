// The narration service's error: what went wrong with a recording, its
// transcription or its delivery, with a machine code that clients act on
// (for example "transcription_unavailable").
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "js/value.h"

namespace kst::narrate {

// Carried in a kst::Error's chain; found with Error::Find<narrate::Error>().
// The kst::Error's text is `message`.
struct Error : ErrorDetail {
  std::string code;
  std::string message;
  js::Object data;  // null when there is none
};

// A kst::Error carrying a narrate::Error.
inline kst::Error MakeError(std::string code, std::string message,
                            js::Object data = nullptr) {
  auto detail = std::make_shared<Error>();
  detail->code = std::move(code);
  detail->message = message;
  detail->data = std::move(data);
  return kst::Error(std::move(message), std::move(detail));
}

}  // namespace kst::narrate
