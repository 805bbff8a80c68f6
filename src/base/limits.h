// Bounds shared by every reader of what another end sends.
#pragma once

#include <cstddef>

namespace kst {

// The longest line a reader takes from the other end of a stream (a hub
// connection, an uplink's upstream, a device's view-tree server), its line
// feed not counted. No message comes near it (a browser's message reaches
// the hub as one line, and its frames stop at 64 MiB); an end that sends
// more without a line feed is cut off rather than let grow the reader
// without end.
inline constexpr size_t kMaxLine = size_t{64} << 20;

}  // namespace kst
