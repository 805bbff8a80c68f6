// Reading multipart/form-data bodies as a server would, so that tests can
// check what a client uploaded part by part.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/http_server.h"

namespace kst::testkit {

struct FormPart {
  HttpHeaders headers;  // the part's own headers, as written
  std::string name;     // from Content-Disposition, quotes removed
  std::optional<std::string> filename;  // none when the part names none
  std::string data;

  std::string Header(std::string_view name) const;
};

// The parts of `request`'s body, by the boundary its Content-Type names.
// None when the content type is not multipart/form-data with a boundary,
// or the body does not follow the format (a missing delimiter or closing
// line, a part without a blank line after its headers, bytes after the
// close but a line break).
std::optional<std::vector<FormPart>> ParseForm(const HttpRequest& request);

}  // namespace kst::testkit
