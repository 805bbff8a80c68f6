// Web addresses as the HTTP layer and its callers see them: the parts a
// message names (scheme, host), and the origin that decides where
// credentials may go.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kst::http {

struct Url {
  std::string scheme;    // lower case: "http" or "https"
  std::string host;      // as written, with the port when one is written
  std::string hostname;  // lower case; an IPv6 address in brackets
  int port = 0;          // the written port, else the scheme's default
  std::string path;      // "/" when the address has none
  std::string query;     // without the "?"; empty when there is none
};

// The parts of an absolute http or https address. Fails with
// "invalid address <text>" for anything else (another scheme, no host, a
// host name that holds a "%" or a control character once its escapes are
// read, a malformed text), or with the loader's error when libcurl, whose
// parser this is, cannot be loaded (curl_lib.h). The Origin of an address
// it reads reads back as that same origin.
Result<Url> ParseUrl(std::string_view text);

// The path of an absolute address of any scheme curl knows (http, https,
// file and the like), percent escapes decoded; none when the text is not
// such an address (or libcurl cannot be loaded).
std::optional<std::string> AddressPath(std::string_view text);

// "scheme://hostname", plus ":port" when the port is not the scheme's
// default (80 for http, 443 for https). Two addresses with the same origin
// reach the same server the same way.
std::string Origin(const Url& url);

}  // namespace kst::http
