#include "hub/picks/snapshot_ops.h"

#include <utility>

#include "hub/picks/snapshot.h"

namespace kst::hub {

Result<js::Value> OpSnapshot(Hub& hub, const ConnRef& c, const js::Object& m) {
  Result<js::Object> snapshot = TakeSnapshot(hub, c, m);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return js::Value(*snapshot);
}

}  // namespace kst::hub
