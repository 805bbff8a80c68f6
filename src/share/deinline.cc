#include "share/deinline.h"

#include <optional>
#include <set>
#include <utility>

#include "base/sha256.h"
#include "share/data_uri.h"
#include "share/inline_data.h"
#include "share/sniff.h"

namespace kst::share {

Deinlined Deinline(std::string_view document) {
  Deinlined out;
  std::set<std::string, std::less<>> seen;
  out.document = Rewrite(
      document, [&](std::string_view uri) -> std::optional<std::string> {
        std::optional<std::string> body = DecodeDataURI(uri);
        std::string type;
        if (body && !body->empty()) type = SniffType(*body);
        if (type.empty()) {
          ++out.inline_count;
          return std::nullopt;
        }
        std::string hash = Sha256Hex(*body);
        if (seen.insert(hash).second) {
          const size_t size = body->size();
          out.assets.push_back(
              Asset{hash, std::move(type), size, std::move(*body)});
        }
        return std::string(kAssetPrefix) + hash;
      });
  return out;
}

}  // namespace kst::share
