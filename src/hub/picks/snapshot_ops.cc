/*
 * Turns the object made by TakeSnapshot into the op's reply value, and passes its error on
 * unchanged.
 */
#include "hub/picks/snapshot_ops.h"

#include <utility>

#include "hub/picks/snapshot.h"

namespace kst::hub {

task::Co<Result<js::Value>> OpSnapshot(Hub& hub, ConnRef c, js::Object m) {
  Result<js::Object> snapshot = co_await TakeSnapshot(hub, c, m);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  co_return js::Value(*snapshot);
}

}  // namespace kst::hub
