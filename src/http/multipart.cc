#include "http/multipart.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace kst::http {
namespace {

std::string RandomBoundary() {
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // Without the system's random source nothing keeps a boundary out of
    // the content; sending a body that may split wrongly is worse.
    std::abort();
  }
  std::string boundary = "kestrine-";
  for (unsigned char b : raw) boundary += fmt::format("{:02x}", b);
  return boundary;
}

// `s` as a quoted parameter of Content-Disposition.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "%22";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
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

}  // namespace

Form::Form() : boundary_(RandomBoundary()) {}

Form::Form(std::string boundary) : boundary_(std::move(boundary)) {}

void Form::Open(std::string_view name) {
  body_ += "--" + boundary_ + "\r\n";
  body_ += "Content-Disposition: form-data; name=" + Quoted(name);
}

void Form::Field(std::string_view name, std::string_view value) {
  Open(name);
  body_ += "\r\n\r\n";
  body_ += value;
  body_ += "\r\n";
}

void Form::File(std::string_view name, std::string_view filename,
                std::string_view content_type, std::string_view data) {
  Open(name);
  body_ += "; filename=" + Quoted(filename) + "\r\n";
  if (!content_type.empty()) {
    body_ += "Content-Type: " + OneLine(content_type) + "\r\n";
  }
  body_ += "\r\n";
  body_ += data;
  body_ += "\r\n";
}

std::string Form::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

std::string Form::Finish() && {
  body_ += "--" + boundary_ + "--\r\n";
  return std::move(body_);
}

}  // namespace kst::http
