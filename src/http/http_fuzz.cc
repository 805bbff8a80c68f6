// Fuzz target for web addresses and multipart forms. The bytes, cut at
// NUL, are an address and then the parts of a form. An address that reads
// has an http(s) scheme, a port and a path, and its origin reads back to
// the same origin. The form's body, split at its boundary, gives back each
// part's name, file name and content type in their quoted or one-line
// forms and its content byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/multipart.h"
#include "http/url.h"
#include "testkit/fuzz_check.h"

namespace {

using kst::testkit::Check;

struct Part {
  bool file = false;
  std::string_view name, filename, type, data;
};

// The byte a percent escape at the front of `s` stands for: "%" and two
// upper-case hex digits, as browsers write them; -1 when there is none.
int EscapedByte(std::string_view s) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (s.size() < 3 || s[0] != '%') return -1;
  const int high = digit(s[1]);
  const int low = digit(s[2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// Takes a quoted parameter off the front of `rest` and checks that it
// holds `value`. The quotes hold no quote, CR or LF, whatever the value,
// so no value ends the parameter or the header early; inside them each
// byte of the value comes as itself, or, for those three, as the percent
// escape of itself. Read back byte by byte against the value, not against
// an escaped copy of it, so that a wrong or missing escape fails here.
void TakeQuoted(std::string_view& rest, std::string_view value) {
  Check(rest.starts_with('"'));
  const size_t close = rest.find('"', 1);
  Check(close != std::string_view::npos);
  std::string_view inside = rest.substr(1, close - 1);
  Check(inside.find_first_of("\r\n") == std::string_view::npos);
  rest.remove_prefix(close + 1);
  for (const char c : value) {
    if (c == '"' || c == '\r' || c == '\n') {
      Check(EscapedByte(inside) == static_cast<unsigned char>(c));
      inside.remove_prefix(3);
    } else {
      Check(inside.starts_with(c));
      inside.remove_prefix(1);
    }
  }
  Check(inside.empty());
}

// Takes `text` off the front of `rest`, checking that it is there.
void Take(std::string_view& rest, std::string_view text) {
  Check(rest.starts_with(text));
  rest.remove_prefix(text.size());
}

void CheckUrl(std::string_view text) {
  (void)kst::http::AddressPath(text);
  kst::Result<kst::http::Url> url = kst::http::ParseUrl(text);
  if (!url) return;
  Check(url->scheme == "http" || url->scheme == "https");
  Check(url->port >= 0 && url->port < 65536);
  Check(url->path.starts_with("/"));
  Check(!url->hostname.empty());
  const std::string origin = kst::http::Origin(*url);
  kst::Result<kst::http::Url> again = kst::http::ParseUrl(origin);
  Check(again.has_value());
  Check(kst::http::Origin(*again) == origin);
}

void CheckForm(const std::vector<Part>& parts) {
  kst::http::Form form;
  const std::string boundary = form.boundary();
  Check(form.ContentType() == "multipart/form-data; boundary=" + boundary);
  for (const Part& p : parts) {
    if (p.file) {
      form.File(p.name, p.filename, p.type, p.data);
    } else {
      form.Field(p.name, p.data);
    }
  }
  const std::string body = std::move(form).Finish();

  const std::string open = "--" + boundary + "\r\n";
  const std::string next = "\r\n--" + boundary;
  std::string_view rest = body;
  if (parts.empty()) {
    Check(rest == "--" + boundary + "--\r\n");
    return;
  }
  Check(rest.starts_with(open));
  rest.remove_prefix(open.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    const Part& p = parts[i];
    Take(rest, "Content-Disposition: form-data; name=");
    TakeQuoted(rest, p.name);
    if (p.file) {
      Take(rest, "; filename=");
      TakeQuoted(rest, p.filename);
    }
    Take(rest, "\r\n");
    if (p.file && !p.type.empty()) {
      // The type on one line: the value without its CRs and LFs.
      std::string line(p.type);
      std::erase(line, '\r');
      std::erase(line, '\n');
      Take(rest, "Content-Type: " + line + "\r\n");
    }
    Take(rest, "\r\n");
    const size_t end = rest.find(next);
    Check(end != std::string_view::npos);
    Check(rest.substr(0, end) == p.data);
    rest.remove_prefix(end + next.size());
    Check(rest.starts_with(i + 1 < parts.size() ? "\r\n" : "--\r\n"));
    rest.remove_prefix(i + 1 < parts.size() ? 2 : 4);
  }
  Check(rest.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> pieces;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (;;) {
    const size_t nul = text.find('\0');
    pieces.push_back(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  CheckUrl(pieces[0]);

  auto piece = [&](size_t i) {
    return i < pieces.size() ? pieces[i] : std::string_view();
  };
  std::vector<Part> parts;
  for (size_t i = 1; i < pieces.size();) {
    Part p;
    p.file = !pieces[i].empty() && (pieces[i][0] & 1);
    p.name = piece(i + 1);
    if (p.file) {
      p.filename = piece(i + 2);
      p.type = piece(i + 3);
      p.data = piece(i + 4);
      i += 5;
    } else {
      p.data = piece(i + 2);
      i += 3;
    }
    parts.push_back(p);
  }
  CheckForm(parts);
  return 0;
}
