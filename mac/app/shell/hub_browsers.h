// How many browsers the hub last said were connected. The hub link writes
// it on the main queue whenever the hub reports the number; the picker
// reads it on the event-tap thread and on its accessibility queue, so it
// is kept as an atomic copy that any thread may read and write.
#pragma once

#include <cstdint>

namespace kst::mac {

class HubBrowsers {
 public:
  // 0 until the hub has said otherwise.
  static int64_t Count();
  static void Set(int64_t count);
};

}  // namespace kst::mac
