/*
 * Builds the HTTP request that opens a WebSocket and judges the server's answer. A caller makes
 * one key with NewKey, puts it in the request through HandshakeRequest, and hands the same key to
 * ReadHandshakeResponse, which compares the server's header with AcceptFor of that key. No state
 * is kept between these calls, so the caller has to carry the key.
 */
#include "ws/handshake.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>

#include "base/ascii.h"
#include "base/base64.h"
#include "js/json.h"

namespace kst::ws {
namespace {

constexpr std::string_view kTooLong = "websocket handshake response too long";

std::string Base64(const unsigned char* data, size_t n) {
  return EncodeBase64(std::string_view(reinterpret_cast<const char*>(data), n));
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> NewKey() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1)
    return Fail("secure random source failed");
  // 16 bytes become 24 characters: five groups of three bytes give 20, and the last byte gives 4
  // more with its padding.
  return Base64(raw, sizeof raw);
}

// The hash covers the key's base64 text as sent, not the 16 bytes behind it. A SHA-1 digest is 20
// bytes, so the result has 28 characters.
std::string AcceptFor(std::string_view key) {
  std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  return Base64(digest, len);
}

Result<std::string> HandshakeRequest(const Endpoint& ep, std::string_view key,
                                     const Headers& extra) {
  std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\n",
      ep.request_uri, ep.host_header, key);
  // The map yields names in sorted order, and a name with no values adds no line. Values "1" and
  // "2" under "A" give the lines "A: 1" and "A: 2".
  for (const auto& [name, values] : extra) {
    // A line break in a name or value would smuggle in headers of its own.
    if (name.empty() || name.find_first_of(":\r\n") != name.npos) {
      return Failf("invalid websocket header name {}", js::QuoteString(name));
    }
    for (const auto& value : values) {
      if (value.find_first_of("\r\n") != value.npos) {
        // The name has passed the check above by now, so it holds no line break and is printed
        // unquoted.
        return Failf("invalid value for websocket header {}", name);
      }
      req += fmt::format("{}: {}\r\n", name, value);
    }
  }
  req += "\r\n";
  return req;
}

Status ReadHandshakeResponse(Reader& reader, std::string_view key,
                             Clock::time_point deadline) {
  size_t budget = kMaxResponseHead;
  auto line = reader.ReadLine(budget, kTooLong, deadline);
  if (!line) return std::unexpected(line.error());
  // ReadLine's bound counts the line feed, so the text it returns is shorter than the budget and
  // this cannot wrap below zero.
  budget -= line->size();

  std::string_view status_line = *line;
  size_t sp = status_line.find(' ');
  if (sp == status_line.npos) {
    return Failf("malformed HTTP response {}", js::QuoteString(status_line));
  }
  if (!status_line.starts_with("HTTP/")) {
    return Failf("malformed HTTP version {}",
                 js::QuoteString(status_line.substr(0, sp)));
  }
  // For "HTTP/1.1 101 Switching Protocols" sp is 8 and code becomes "101". Without a reason phrase
  // find gives npos, and code is all of rest.
  std::string_view rest = TrimSpace(status_line.substr(sp + 1));
  std::string_view code = rest.substr(0, rest.find(' '));
  if (code.size() != 3 || !std::isdigit(static_cast<unsigned char>(code[0])) ||
      !std::isdigit(static_cast<unsigned char>(code[1])) ||
      !std::isdigit(static_cast<unsigned char>(code[2]))) {
    return Failf("malformed HTTP status code {}", js::QuoteString(code));
  }
  int status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');

  // Only the first Sec-WebSocket-Accept counts, as with any header read
  // for a single value.
  bool have_accept = false;
  std::string accept;
  for (;;) {
    auto header = reader.ReadLine(budget, kTooLong, deadline);
    if (!header) return std::unexpected(header.error());
    budget -= header->size();
    if (header->empty()) break;
    // A folded continuation of the previous header carries nothing we read.
    if (header->front() == ' ' || header->front() == '\t') continue;
    size_t colon = header->find(':');
    if (colon == std::string::npos) {
      return Failf("malformed MIME header line: {}", *header);
    }
    std::string_view name =
        TrimSpace(std::string_view(*header).substr(0, colon));
    if (!have_accept && EqualFoldAscii(name, "Sec-WebSocket-Accept")) {
      accept =
          std::string(TrimSpace(std::string_view(*header).substr(colon + 1)));
      have_accept = true;
    }
  }
  // A 101 with the wrong accept value fails with the same text as another status would: "websocket
  // handshake refused (101)".
  if (status != 101 || accept != AcceptFor(key)) {
    return Failf("websocket handshake refused ({})", status);
  }
  return {};
}

}  // namespace kst::ws
