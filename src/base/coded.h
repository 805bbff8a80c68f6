// Errors that carry a machine code for the program at the other end: the
// hub's own, the narration, share and account services', and a hub's error
// replies as the hub client receives them. All of them are one detail, so
// a reader far away finds the code with one search of the error chain.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/error.h"

namespace kst {

namespace js {
class Value;
}

// Carried in a kst::Error's chain; the kst::Error's text is the message.
struct Coded : ErrorDetail {
  // Lower-case snake case ("signed_out", "transcription_unavailable"), or a
  // network cause of the account client ("NETWORK", "HTTP_" and the
  // status) that the hub keeps to itself. Empty when the error had none.
  std::string code;
  // Any dynamic value. The value model sits above this package, so the
  // data is held through a pointer to a type that is only named here; null
  // when there is none.
  std::shared_ptr<const js::Value> data;
  // The HTTP status of the answer that carried the error; 0 when the error
  // did not come in an HTTP answer.
  int status = 0;
};

// A kst::Error with `message` as its text, carrying a Coded detail.
inline Error CodedError(std::string message, std::string code) {
  auto detail = std::make_shared<Coded>();
  detail->code = std::move(code);
  return Error(std::move(message), std::move(detail));
}

// The same with data (anything a js::Value is made from; an undefined value
// counts as none) and an HTTP status. Include js/value.h to call it.
template <class Data>
Error CodedError(std::string message, std::string code, Data&& data,
                 int status = 0) {
  auto detail = std::make_shared<Coded>();
  detail->code = std::move(code);
  auto value = std::make_shared<const js::Value>(std::forward<Data>(data));
  if (!value->IsUndefined()) detail->data = std::move(value);
  detail->status = status;
  return Error(std::move(message), std::move(detail));
}

// The first coded detail along the error's chain, this error first;
// nullptr when there is none. An outer code thus wins over the code of an
// error it wraps.
inline const Coded* CodeOf(const Error& e) { return e.Find<Coded>(); }

}  // namespace kst
