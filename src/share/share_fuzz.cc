// Fuzz target for the data URIs of snapshots: reading one, reading only a
// prefix of one, finding and rewriting them in a document, emptying them
// and sniffing the bytes. A prefix read is a prefix of the whole read; any
// bytes written as a base64 data URI read back as those bytes; a rewrite
// that keeps every URI keeps the document; every URI handed to a rewrite
// is a data URI; and emptying twice gives what emptying once gives.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "share/data_uri.h"
#include "share/inline_data.h"
#include "share/sniff.h"
#include "testkit/fuzz_check.h"

namespace {

using kst::testkit::Check;

bool StartsWithData(std::string_view s) {
  if (s.size() < 5) return false;
  for (size_t i = 0; i < 5; ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != "data:"[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::optional<std::string> body = kst::share::DecodeDataURI(text);
  const size_t limit = size > 0 ? data[0] : 0;
  const std::optional<std::string> prefix =
      kst::share::DecodeDataURIPrefix(text, limit);
  Check(body.has_value() == prefix.has_value());
  if (body) {
    Check(body->starts_with(*prefix));
    Check(prefix->size() >= std::min(limit, body->size()));
    (void)kst::share::SniffType(*body);
  }
  (void)kst::share::SniffType(text);

  const std::string encoded = kst::EncodeBase64(text);
  Check(kst::share::DecodeDataURI("data:application/octet-stream;base64," +
                                  encoded) == text);
  Check(kst::share::NodeBase64(encoded) == text);
  Check(kst::share::NodeBase64(kst::EncodeBase64Url(text)) == text);

  bool only_data = true;
  const std::string kept = kst::share::Rewrite(text, [&](std::string_view uri) {
    only_data = only_data && StartsWithData(uri);
    return std::nullopt;
  });
  Check(only_data);
  Check(kept == text);

  const std::string stripped = kst::share::StripInline(text);
  Check(kst::share::StripInline(stripped) == stripped);
  return 0;
}
