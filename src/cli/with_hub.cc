#include "cli/with_hub.h"

#include "hubclient/connect.h"

namespace kst::cli {

Status WithHub(const std::function<Status(hubclient::Client&)>& fn) {
  Result<std::unique_ptr<hubclient::Client>> client = hubclient::Open(true);
  if (!client) return std::unexpected(std::move(client.error()));
  Status result = fn(**client);
  (*client)->Close();
  return result;
}

}  // namespace kst::cli
