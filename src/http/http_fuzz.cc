// Fuzz target for web addresses and multipart forms. The bytes, cut at
// NUL, are an address and then the parts of a form. An address that reads
// has an http(s) scheme, a port and a path, and its origin reads back to
// the same origin. The form's body, split at its boundary, gives back each
// part's name, file name and content type in their quoted or one-line
// forms and its content byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/multipart.h"
#include "http/url.h"

namespace {

// Stops the run, naming the check that failed.
void Check(bool ok,
           std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at %s:%u\n", where.file_name(),
               static_cast<unsigned>(where.line()));
  std::abort();
}

struct Part {
  bool file = false;
  std::string_view name, filename, type, data;
};

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out + '"';
}

std::string OneLine(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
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
    std::string head = "Content-Disposition: form-data; name=" + Quoted(p.name);
    if (p.file) {
      head += "; filename=" + Quoted(p.filename) + "\r\n";
      if (!p.type.empty()) head += "Content-Type: " + OneLine(p.type) + "\r\n";
      head += "\r\n";
    } else {
      head += "\r\n\r\n";
    }
    Check(rest.starts_with(head));
    rest.remove_prefix(head.size());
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
