/*
 * Cuts fed pieces at the delimiter, copying only what spans pieces. Next hands out a view into the
 * caller's own piece when a message lies whole within it; otherwise the parts gather in partial_
 * and the finished message moves to long_message_. Feed overwrites chunk_, so Next has to use it
 * up first. A message past the bound stops everything until SkipLong or Reset.
 */
#include "base/message_splitter.h"

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <utility>

namespace kst {

MessageSplitter::MessageSplitter(SplitterOptions options) : options_(options) {}

Error MessageSplitter::TooLong() const {
  return Error(fmt::format("a {} passed {} bytes", options_.noun, options_.max),
               std::make_shared<const MessageTooLong>(options_.max));
}

void MessageSplitter::Feed(std::string_view bytes) { chunk_ = bytes; }

Result<std::optional<std::string_view>> MessageSplitter::Next() {
  // The last message handed out is no longer needed: a big one is not
  // kept.
  long_message_ = std::string();
  for (;;) {
    if (state_ == State::kTooLong) return std::unexpected(TooLong());
    if (chunk_.empty()) return std::nullopt;
    const void* found =
        std::memchr(chunk_.data(), options_.delimiter, chunk_.size());
    const size_t end =
        found == nullptr ? chunk_.size()
                         : static_cast<size_t>(static_cast<const char*>(found) -
                                               chunk_.data());
    // Past the delimiter, or the whole piece when it has none.
    const size_t through = found == nullptr ? end : end + 1;
    searched_ += through;
    if (state_ == State::kSkipping) {
      chunk_.remove_prefix(through);
      if (found != nullptr) state_ = State::kSplitting;
      continue;
    }
    // Tested before appending, so partial_ never holds more than max: with max 4, "abc" held and
    // "de" fed make 3 + 2 > 4, an error though no delimiter has come.
    if (partial_.size() + end > options_.max) {
      // Nothing more of it is kept.
      state_ = State::kTooLong;
      // If the delimiter was in this piece, it is already dropped, and SkipLong must not discard
      // the next message looking for another.
      long_goes_on_ = found == nullptr;
      chunk_.remove_prefix(through);
      partial_ = std::string();
      return std::unexpected(TooLong());
    }
    if (found == nullptr) {
      partial_.append(chunk_);
      chunk_ = {};
      return std::nullopt;
    }
    std::string_view message = chunk_.substr(0, end);
    chunk_.remove_prefix(through);
    if (!partial_.empty()) {
      partial_.append(message);
      // Leaves partial_ empty, so the next message starts afresh and Rest does not report this
      // one.
      long_message_ = std::exchange(partial_, std::string());
      message = long_message_;
    }
    return message;
  }
}

void MessageSplitter::SkipLong() {
  if (state_ != State::kTooLong) return;
  state_ = long_goes_on_ ? State::kSkipping : State::kSplitting;
}

void MessageSplitter::Reset() {
  state_ = State::kSplitting;
  long_goes_on_ = false;
  chunk_ = {};
  partial_ = std::string();
  long_message_ = std::string();
}

}  // namespace kst
