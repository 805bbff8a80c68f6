// Input for the fuzz targets of what reads a stream: the fuzzer's bytes
// handed over in pieces of sizes it also chooses, so that every cut of a
// message between two reads is met.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>

#include "base/error.h"
#include "hubclient/stream.h"

namespace kst::hubclient {

// Hands `data` over in pieces of the sizes `sizes` names in turn (1 to 8
// bytes, never more than asked for); as much as is asked for when `sizes`
// is empty.
class FuzzPieces : public Reader {
 public:
  FuzzPieces(std::string_view data, std::string_view sizes)
      : data_(data), sizes_(sizes) {}

  Result<size_t> Read(std::span<char> buffer) override {
    if (data_.empty()) return 0;
    size_t n =
        sizes_.empty()
            ? buffer.size()
            : static_cast<unsigned char>(sizes_[turn_++ % sizes_.size()]) % 8 +
                  1;
    n = std::min({n, buffer.size(), data_.size()});
    std::copy_n(data_.data(), n, buffer.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::string_view sizes_;
  size_t turn_ = 0;
};

}  // namespace kst::hubclient
