/*
 * Cuts the body of a form upload into its parts, strictly: ParseForm takes the boundary from
 * Content-Type, splits the body at each delimiter, and splits each piece into header lines and
 * data. Param serves twice, for the boundary and for the names in Content-Disposition. A break in
 * the framing yields nothing for the whole form, not the parts read so far. Header names and
 * parameter keys are compared without regard to ASCII case.
 */
#include "testkit/multipart.h"

#include "base/ascii.h"

namespace kst::testkit {
namespace {

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// The value of the parameter `key` in a header value such as
// `form-data; name="file"; filename="a.wav"`, quotes removed.
std::optional<std::string> Param(std::string_view header,
                                 std::string_view key) {
  size_t at = header.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = header.substr(at + 1);
    const size_t next = rest.find(';');
    // A quoted value may hold ';', so the quotes decide where it ends.
    std::string_view item = Trimmed(rest);
    // The item runs to the end of the header, so this '=' may belong to a later parameter. In "a;
    // b; name=x" the first key tried is "b; name", which matches nothing, and the next round finds
    // "name".
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos &&
        EqualFoldAscii(Trimmed(item.substr(0, eq)), key)) {
      std::string_view value = Trimmed(item.substr(eq + 1));
      if (!value.empty() && value.front() == '"') {
        const size_t close = value.find('"', 1);
        if (close == std::string_view::npos) return std::nullopt;
        // The index of the closing quote counts the opening one: for "file" in quotes it is 5, and
        // the value's length 4.
        return std::string(value.substr(1, close - 1));
      }
      return std::string(value.substr(0, value.find(';')));
    }
    if (next == std::string_view::npos) break;
    at = at + 1 + next;
  }
  return std::nullopt;
}

}  // namespace

std::string FormPart::Header(std::string_view key) const {
  for (const auto& [n, v] : headers) {
    if (EqualFoldAscii(n, key)) return v;
  }
  return {};
}

std::optional<std::vector<FormPart>> ParseForm(const HttpRequest& request) {
  const std::string type = request.Header("Content-Type");
  if (!EqualFoldAscii(Trimmed(std::string_view(type).substr(0, type.find(';'))),
                      "multipart/form-data")) {
    return std::nullopt;
  }
  const std::optional<std::string> boundary = Param(type, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string first = "--" + *boundary + "\r\n";
  // The line break before the dashes belongs to the delimiter, not to the part's data. Only the
  // first boundary, at the very start of the body, has none.
  const std::string delimiter = "\r\n--" + *boundary;
  std::string_view body = request.body;
  if (!body.starts_with(first)) return std::nullopt;
  body.remove_prefix(first.size());
  std::vector<FormPart> parts;
  for (;;) {
    const size_t end = body.find(delimiter);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view part = body.substr(0, end);
    body.remove_prefix(end + delimiter.size());
    const size_t blank = part.find("\r\n\r\n");
    FormPart p;
    std::string_view head;
    // This case comes before the search result is used, since an empty line inside the data of a
    // part without headers would otherwise pass for the end of its headers.
    if (part.starts_with("\r\n")) {
      p.data = std::string(part.substr(2));  // no headers at all
    } else if (blank == std::string_view::npos) {
      return std::nullopt;
    } else {
      head = part.substr(0, blank);
      p.data = std::string(part.substr(blank + 4));
    }
    while (!head.empty()) {
      const size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      // The last header line has lost its line break to the blank line, so finding none here
      // empties the head and ends the loop.
      head = eol == std::string_view::npos ? std::string_view()
                                           : head.substr(eol + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      p.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(Trimmed(line.substr(colon + 1))));
    }
    const std::string disposition = p.Header("Content-Disposition");
    p.name = Param(disposition, "name").value_or("");
    p.filename = Param(disposition, "filename");
    parts.push_back(std::move(p));
    // After a boundary, two dashes close the form and a line break opens another part; anything
    // else is refused.
    if (body.starts_with("--")) {
      body.remove_prefix(2);
      if (!body.empty() && body != "\r\n") return std::nullopt;
      return parts;
    }
    if (!body.starts_with("\r\n")) return std::nullopt;
    body.remove_prefix(2);
  }
}

}  // namespace kst::testkit
