// The JSON-lines reader shared by every end of a hub connection.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "hubclient/stream.h"
#include "js/value.h"

namespace kst::hubclient {

// The default size of the read buffer under Lines; a line may be longer.
inline constexpr size_t kLinesBuffer = 1 << 20;

using LineHandler =
    std::function<void(std::string_view line, const js::Value& message)>;

// Reads `reader` line by line, through a buffer of `buffer_size` bytes
// (lines end with a line feed and have no length limit), and calls `on_line` with each line that parses as JSON:
// its bytes without the line feed, and the parsed value. Lines that do
// not parse, empty lines and a last piece without a line feed are dropped.
// Blocks until the input ends (then success) or a read fails (then that
// error). `on_line` runs on the calling thread.
Status Lines(Reader& reader, const LineHandler& on_line,
             size_t buffer_size = kLinesBuffer);

}  // namespace kst::hubclient
