// What dialling a WebSocket needs to know from its URL.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kst::ws {

struct Endpoint {
  bool tls = false;         // wss and https
  std::string host_header;  // the URL's host part as written, port included
  std::string host;         // host name or address, without brackets
  std::string port;         // the URL's port, else 443 (TLS) or 80
  std::string request_uri;  // escaped path and query; "/" when empty
};

// Reads a ws, wss, http or https URL. Fails with `parse "<url>": <why>` for
// a malformed URL, with "unsupported websocket scheme \"<scheme>\"" for any
// other scheme and with "websocket URL has no host" when the host is
// empty. User info and fragment are dropped; path bytes that cannot stand
// in a request line are percent-encoded.
Result<Endpoint> ParseUrl(std::string_view url);

}  // namespace kst::ws
