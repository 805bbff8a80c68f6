#include "hub/ops.h"

#include <utility>
#include <vector>

#include "bridge/registry.h"
#include "hub/choices.h"
#include "hub/clipboard.h"
#include "hub/handshake.h"
#include "hub/peer_ops.h"
#include "hub/pick_ops.h"
#include "hub/read_ops.h"
#include "hub/settings.h"
#include "hub/small_ops.h"
#include "hub/snapshot.h"
#include "hub/status.h"
#include "hub/tabs.h"

namespace kst::hub {

Handler NotAvailable(std::string op) {
  return [op = std::move(op)](Hub&, const ConnRef&,
                              const js::Object&) -> Result<js::Value> {
    return Fail(op + " is not available yet");
  };
}

const OpTable& DefaultOps() {
  static const OpTable table = [] {
    // Every op a client may send, in the order of the families; a family
    // this build does not carry yet answers that it is not available.
    const std::vector<std::pair<std::string, Handler>> ops = {
        {"hello", OpHello},
        {"ensure", OpEnsure},
        {"sessions", OpSessions},
        {"status", OpStatus},
        {"tabs_update", OpTabsUpdate},
        {"pick", OpPick},
        {"inspect", OpInspect},
        {"take", OpTake},
        {"watch", OpWatch},
        {"open", OpOpen},
        {"read", OpRead},
        {"recent_picks", OpRecentPicks},
        {"pick_text", OpPickText},
        {"snapshot", OpSnapshot},
        {"share", NotAvailable("share")},
        {"account", OpAccount},
        {"login_start", NotAvailable("login_start")},
        {"login_status", OpLoginStatus},
        {"login_finish", NotAvailable("login_finish")},
        {"login_cancel", OpLoginCancel},
        {"logout", NotAvailable("logout")},
        {"web_link", NotAvailable("web_link")},
        {"share_saved", NotAvailable("share_saved")},
        {"saves_list", OpSavesList},
        {"saves_put", NotAvailable("saves_put")},
        {"saves_remove", NotAvailable("saves_remove")},
        {"saves_delete", NotAvailable("saves_delete")},
        {"saves_import", NotAvailable("saves_import")},
        {"settings_get", OpSettingsGet},
        {"settings_set", OpSettingsSet},
        {"module_open", OpModuleOpen},
        {"choose_session", OpChooseSession},
        {"chosen", OpChosen},
        {"active_tab", OpActiveTab},
        {"tab_assign", OpTabAssign},
        {"tabs", OpTabs},
        {"prompt", OpPrompt},
        {"peer_sessions", OpPeerSessions},
        {"peer_cmd", OpPeerCmd},
        {"link_answer", OpLinkAnswer},
        {"machines", NotAvailable("machines")},
        {"machine_connect", NotAvailable("machine_connect")},
        {"machine_remove", OpMachineRemove},
        {"narrate_start", NotAvailable("narrate_start")},
        {"narrate_lock", NotAvailable("narrate_lock")},
        {"narrate_cancel", NotAvailable("narrate_cancel")},
        {"narrate_stop", NotAvailable("narrate_stop")},
        {"narration", NotAvailable("narration")},
        {"clipboard_pasted", OpClipboardPasted},
        {"narrate_retry", NotAvailable("narrate_retry")},
        {"shutdown", OpShutdown},
    };
    return OpTable(ops.begin(), ops.end());
  }();
  return table;
}

void RegisterModule() {
  // The table's keys are in ascending byte order already.
  std::vector<std::string> names;
  for (const auto& [name, handler] : DefaultOps()) names.push_back(name);
  bridge::Register("hub.js", {{"HUB_OPS", bridge::Value(js::Value(names))}});
}

}  // namespace kst::hub
