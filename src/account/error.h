// The accounts server client's error. Its code is either the server's own
// (lower-case snake case, such as "signed_out") or a network cause of the
// client ("NETWORK", "HTTP_" and the status), which the hub never passes on
// to its clients.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "js/value.h"

namespace kst::account {

// Carried in a kst::Error's chain; found with Error::Find<account::Error>().
// The kst::Error's text is `message`.
struct Error : ErrorDetail {
  std::string message;
  std::string code;
  int status = 0;    // the HTTP status; 0 when there was no answer
  js::Object data;   // null when there is none
};

// A kst::Error carrying an account::Error, with `message` as its text.
inline kst::Error MakeError(std::string message, std::string code,
                            int status = 0, js::Object data = nullptr) {
  auto detail = std::make_shared<Error>();
  detail->message = message;
  detail->code = std::move(code);
  detail->status = status;
  detail->data = std::move(data);
  return kst::Error(std::move(message), std::move(detail));
}

}  // namespace kst::account
