#include "cli/with_hub.h"

#include "hubclient/connect.h"
#include "hubclient/hub_gone.h"

namespace kst::cli {
namespace {

// Whether `result` ended as a connection that the hub closed before it
// said anything on it, and that hub has gone since: one on its way out
// (it answered `shutdown`, or ended itself while idle) took the
// connection and then ended, or one that failed did, without running
// what was asked.
bool CutOffByAGoneHub(const Status& result, const hubclient::Client& client) {
  return !result &&
         result.error().Find<hubclient::ConnectionClosed>() != nullptr &&
         !client.Heard() && hubclient::AwaitHubGone(client);
}

}  // namespace

Status WithHub(const std::function<Status(hubclient::Client&)>& fn) {
  for (int attempt = 0;; ++attempt) {
    Result<std::unique_ptr<hubclient::Client>> client = hubclient::Open(true);
    if (!client) return std::unexpected(std::move(client.error()));
    Status result = fn(**client);
    (*client)->Close();
    // The next hub, started when none runs, is asked once more.
    if (attempt == 0 && CutOffByAGoneHub(result, **client)) continue;
    return result;
  }
}

}  // namespace kst::cli
