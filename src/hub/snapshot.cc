/*
 * Refuses each request with one fixed error, whatever it asks.
 */
#include "hub/snapshot.h"

namespace kst::hub {

Result<js::Object> TakeSnapshot(Hub&, const ConnRef&, const js::Object&) {
  return Fail("snapshot is not available yet");
}

}  // namespace kst::hub
