#include "hub/ops.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "bridge/registry.h"
#include "hub/account/account_ops.h"
#include "hub/account/share_ops.h"
#include "hub/core_ops.h"
#include "hub/machines/machine_ops.h"
#include "hub/narration/narration_ops.h"
#include "hub/picks/pick_ops.h"
#include "hub/picks/snapshot_ops.h"
#include "hub/sessions/choice_ops.h"
#include "hub/sessions/tab_ops.h"

namespace kst::hub {
namespace {

// The ops of families this build does not carry yet: each answers
// "<op> is not available yet". A family that lands takes its ops off this
// list and adds its handlers to the table below.
constexpr std::array<std::string_view, 0> kNotBuiltYet{};

// Every op name the hub answers to.
constexpr size_t kOpCount = 51;

}  // namespace

Handler NotAvailable(std::string op) {
  return [op = std::move(op)](Hub&, const ConnRef&,
                              const js::Object&) -> Result<js::Value> {
    return Fail(op + " is not available yet");
  };
}

const OpTable& DefaultOps() {
  static const OpTable table = [] {
    // The built ops, family by family; each family's handlers are in its
    // own <family>_ops file.
    const std::vector<std::pair<std::string, Op>> built = {
        // The hub core (core_ops).
        {"hello", OpHello},
        {"ensure", OpEnsure},
        {"sessions", OpSessions},
        {"status", OpStatus},
        {"tabs_update", OpTabsUpdate},
        {"shutdown", OpShutdown},
        // Picks (pick_ops).
        {"pick", OpPick},
        {"inspect", OpInspect},
        {"take", OpTake},
        {"watch", OpWatch},
        {"read", OpRead},
        {"recent_picks", OpRecentPicks},
        {"pick_text", OpPickText},
        {"clipboard_pasted", OpClipboardPasted},
        // Page snapshots (snapshot_ops).
        {"snapshot", OpSnapshot},
        // Tabs and prompts (tab_ops).
        {"open", OpOpen},
        {"active_tab", OpActiveTab},
        {"tab_assign", OpTabAssign},
        {"tabs", OpTabs},
        {"prompt", OpPrompt},
        // Account, saves and settings (account_ops).
        {"account", OpAccount},
        {"login_start", OpLoginStart},
        {"login_status", OpLoginStatus},
        {"login_finish", OpLoginFinish},
        {"login_cancel", OpLoginCancel},
        {"logout", OpLogout},
        {"web_link", OpWebLink},
        {"saves_list", OpSavesList},
        {"saves_put", OpSavesPut},
        {"saves_remove", OpSavesRemove},
        {"saves_delete", OpSavesDelete},
        {"saves_import", OpSavesImport},
        {"settings_get", OpSettingsGet},
        {"settings_set", OpSettingsSet},
        {"module_open", OpModuleOpen},
        // Share links (share_ops).
        {"share", OpShare},
        {"share_saved", OpShareSaved},
        // Choices (choice_ops).
        {"choose_session", OpChooseSession},
        {"chosen", OpChosen},
        // Linked machines (machine_ops).
        {"peer_sessions", OpPeerSessions},
        {"peer_cmd", OpPeerCmd},
        {"link_answer", OpLinkAnswer},
        {"machines", OpMachines},
        {"machine_connect", OpMachineConnect},
        {"machine_remove", OpMachineRemove},
        // Narration (narration_ops).
        {"narrate_start", OpNarrateStart},
        {"narrate_lock", OpNarrateLock},
        {"narrate_cancel", OpNarrateCancel},
        {"narrate_stop", OpNarrateStop},
        {"narrate_retry", OpNarrateRetry},
        {"narration", OpNarration},
    };
    OpTable ops(built.begin(), built.end());
    for (std::string_view name : kNotBuiltYet) {
      ops.emplace(name, NotAvailable(std::string(name)));
    }
    // An op listed twice, or both built and not, would shadow one handler
    // without a word: stop at once instead.
    if (ops.size() != kOpCount ||
        built.size() + kNotBuiltYet.size() != kOpCount) {
      Fatal("kst: the op table is not the 51 ops clients send");
    }
    return ops;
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
