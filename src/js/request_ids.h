// Request ids of one connection that speaks JSON requests and replies (the
// hub's lines, the DevTools protocol, JSON-RPC 2.0): the ids its requests
// go out with (1, 2, ...), and the request a reply answers.
//
// A reply answers the request whose id it names as written, not as the
// number it reads as: the same digits, character for character, so a
// reply naming 1.0, 1e0 or 10e-1 answers no request 1, and -0 none at
// all. Where the peer may name ids as JSON strings, a string holding those
// digits names the request too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "js/value.h"

namespace kst::js {

// How ids go out, and what in a reply names one.
enum class IdForm {
  // Numbers, named back by the same number only (the hub: a reply whose
  // id is a string answers nothing).
  kNumber,
  // Numbers, named back by the same number or a string holding it (the
  // DevTools protocol).
  kNumberOrString,
  // Strings holding the number (JSON-RPC 2.0), named back by that string
  // or by the number.
  kString,
};

// The key under which a request waits for its reply.
using RequestKey = std::string;

// Numbers the requests of one connection. Not thread-safe: the caller's
// lock guards it, as it guards the table its keys go into.
class RequestIds {
 public:
  struct Issued {
    Value id;        // the member `id` of the request, as `form` writes it
    RequestKey key;  // what ReplyKey gives for a reply that names it
  };

  explicit RequestIds(IdForm form) : form_(form) {}

  // The next request's id and key: 1, 2, ... Every call uses one up, so a
  // request that never goes out leaves its number unused.
  Issued Next();
  // The number the next call to Next gives.
  int64_t next() const { return next_; }

 private:
  IdForm form_;
  int64_t next_ = 1;
};

// The key of the request that the reply `message` (the text of a JSON
// object that js::Parse accepts) names in its member `member` ("id",
// "replyTo"), in a connection whose ids take `form`; none when the member
// is missing or null, or names no request in that form (a string where
// only numbers name one, a boolean, an object). The key may match no
// request at all (1.0, -0, a number larger than any id): the caller's
// table then has nothing under it.
std::optional<RequestKey> ReplyKey(std::string_view message,
                                   std::string_view member, IdForm form);

}  // namespace kst::js
