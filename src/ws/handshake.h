// The client's side of the WebSocket opening handshake.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ws/reader.h"
#include "ws/url.h"

namespace kst::ws {

// Extra request headers: name -> every value sent under it.
using Headers = std::map<std::string, std::vector<std::string>>;

// 16 bytes from the secure random source in standard base64.
Result<std::string> NewKey();

// The Sec-WebSocket-Accept value a server must answer to `key`.
std::string AcceptFor(std::string_view key);

// The whole upgrade request for `ep`, with one line per value of `extra`.
// Fails when a name is empty or holds ':', CR or LF, or a value holds CR
// or LF.
Result<std::string> HandshakeRequest(const Endpoint& ep, std::string_view key,
                                     const Headers& extra);

// A response head larger than this is no WebSocket server's answer. Its
// first line may be this long with its line end; each line after it may
// hold what the lines before it (line ends not counted) left of it.
inline constexpr size_t kMaxResponseHead = size_t{1} << 20;

// Reads the response head (the body is not read) and accepts it when its
// status is 101 and its Sec-WebSocket-Accept equals AcceptFor(key); else
// fails with "websocket handshake refused (<status>)". A head past
// kMaxResponseHead fails with "websocket handshake response too long", a
// malformed head with a text naming what is wrong, a read failure as it
// is.
Status ReadHandshakeResponse(Reader& reader, std::string_view key,
                             Clock::time_point deadline);

}  // namespace kst::ws
