// Moving a snapshot's inline images and fonts out into content-addressed
// assets, so that a publish uploads each distinct one once and sends the
// lighter document.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.h"

namespace kst::share {

// One inline image or font, addressed by its content.
struct Asset {
  std::string hash;  // SHA-256 of data, 64 lower-case hexadecimal digits
  std::string type;  // the MIME type its bytes show (SniffType)
  size_t bytes = 0;  // data.size()
  std::string data;  // the decoded content
};

// What stands in a document where an asset's data URI stood.
inline constexpr std::string_view kAssetPrefix = "kst-asset:";

struct Deinlined {
  std::string document;
  // In the order the passes met them (every CSS url() before any
  // attribute), each hash once.
  std::vector<Asset> assets;
  // Data URIs left inline: undecodable, empty, or of no recognised type.
  int inline_count = 0;
};

// `document` with every data URI that Rewrite finds and whose bytes are a
// recognised image or font (whatever the URI declares) replaced by
// "kst-asset:<hash>". Pure.
Deinlined Deinline(std::string_view document);

}  // namespace kst::share
