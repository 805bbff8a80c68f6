// Multipart form bodies (multipart/form-data), for uploads that send named
// fields and files in one request.
#pragma once

#include <string>
#include <string_view>

namespace kst::http {

// A form being written, part by part, in the order the parts are added.
// Names and file names are written in double quotes with `"`, CR and LF
// escaped as %22, %0D and %0A (as browsers write them); a content type
// loses any CR or LF, so no value can add a header of its own.
class Form {
 public:
  // A form with a fresh random boundary, one no part's content will
  // contain but by a chance of 2^-192.
  Form();
  // A form with the given boundary (1 to 70 characters of the kinds RFC
  // 2046 allows); for tests that compare whole bodies.
  explicit Form(std::string boundary);

  // A text field.
  void Field(std::string_view name, std::string_view value);
  // A file part: `data` with a file name and a content type (none when
  // `content_type` is empty).
  void File(std::string_view name, std::string_view filename,
            std::string_view content_type, std::string_view data);

  // "multipart/form-data; boundary=<boundary>": the request's Content-Type.
  std::string ContentType() const;
  // The body: the parts and the closing delimiter. The form is spent.
  std::string Finish() &&;

  const std::string& boundary() const { return boundary_; }

 private:
  void Open(std::string_view name);

  std::string boundary_;
  std::string body_;
};

}  // namespace kst::http
