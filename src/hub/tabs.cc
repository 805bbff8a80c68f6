#include "hub/tabs.h"

namespace kst::hub {

Result<js::Object> ActiveTab(Hub&, bool) {
  return Fail("active_tab is not available yet");
}

}  // namespace kst::hub
