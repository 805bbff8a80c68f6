// The errors a WebSocket reader gets when the connection is closed by the
// peer's close frame.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kst::ws {

// Marks an error as "the WebSocket was closed". ErrClosed carries it bare;
// a CloseError is one with the peer's status code and reason.
struct ClosedDetail : ErrorDetail {};

// The peer sent a close frame. `code` is its status code, 1005 when the
// frame carried none; `reason` is the rest of its payload.
struct CloseError : ClosedDetail {
  CloseError(int c, std::string r) : code(c), reason(std::move(r)) {}
  int code;
  std::string reason;
};

// The text of every closed-connection error, whatever the code and reason.
inline constexpr std::string_view kClosedText = "websocket closed";

// The package's closed-connection error ("websocket closed").
const Error& ErrClosed();

// An error with the text "websocket closed" carrying a CloseError.
Error MakeCloseError(int code, std::string reason);

// True when `e`, or an error it wraps, is ErrClosed or carries a
// CloseError: what a caller checks to tell a clean close from a break.
bool IsClosed(const Error& e);

}  // namespace kst::ws
