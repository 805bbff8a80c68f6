// Routes: per picked application (by bundle identifier), the agent
// session its picks go to without asking, kept in the user default
// "routes" ({bundle identifier: session id}). A route whose session has
// gone stays stored and only stops counting. Main queue only; the store
// is read afresh on each call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mac/app/shell/session.h"

namespace kst::mac {

// The sessions a route may name: the hub's, in its order, and the one the
// settings send every pick to.
struct RouteSessions {
  std::vector<Session> sessions;
  std::optional<std::string> everything;

  // The first of Session::Copies() and then `sessions` whose id is `id`.
  std::optional<Session> Find(const std::optional<std::string>& id) const;
};

class Routes {
 public:
  static void Set(const std::string& bundle_id, const std::string& session);
  static void Forget(const std::string& bundle_id);
  // Every stored route, bundle identifier to session id.
  static std::map<std::string, std::string> All();
  // The stored session for the app when it still exists, else the
  // session that takes every pick when set and present; else none.
  static std::optional<Session> Owner(const std::string& bundle_id,
                                      const RouteSessions& known);
};

}  // namespace kst::mac
