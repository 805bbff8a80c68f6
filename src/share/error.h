// The share server's error answers as error values. The hub's reply writer
// finds the server's code and data through the Coded detail, so a client
// of the hub sees the server's code.
#pragma once

#include "base/coded.h"
#include "base/error.h"
#include "js/value.h"

namespace kst::share {

// One error answer. Coded::status is the HTTP status, Coded::code the
// server's code (empty when it gave none), Coded::data its error object
// (none when `error` was no object).
struct ServerError : Coded {
  // The whole parsed answer; undefined when it was not JSON.
  js::Value body;
};

// The error of an answer with `status` and parsed `body` (undefined when it
// was not JSON). Its text is "share server: " and the first truthy of
// body.error.message and body.message, else "HTTP <status>". `error` may
// be an object {code, message, ...} (its code and the object as data) or a
// code text.
Error NewError(int status, const js::Value& body);

// The share server's error along `e`'s chain; nullptr when there is none.
inline const ServerError* ServerErrorOf(const Error& e) {
  return e.Find<ServerError>();
}

}  // namespace kst::share
