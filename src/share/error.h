// The share server's error answer, kept whole so that a client of the hub
// sees the server's code and data.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "js/value.h"

namespace kst::share {

// Carried in a kst::Error's chain; found with Error::Find<share::Error>().
// The kst::Error's text is `message`.
struct Error : ErrorDetail {
  int status = 0;     // the HTTP status
  std::string code;   // may be empty
  js::Value data;     // the answer's error object; undefined when absent
  js::Value body;     // the whole parsed answer; undefined when absent
  std::string message;
};

// A kst::Error carrying a share::Error, with `message` as its text.
inline kst::Error MakeError(std::string message, int status,
                            std::string code, js::Value data = {},
                            js::Value body = {}) {
  auto detail = std::make_shared<Error>();
  detail->status = status;
  detail->code = std::move(code);
  detail->data = std::move(data);
  detail->body = std::move(body);
  detail->message = message;
  return kst::Error(std::move(message), std::move(detail));
}

}  // namespace kst::share
