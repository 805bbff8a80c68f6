/*
 * Holds the special treatment some apps need during picking as a table of rows, each with a detect
 * test and optional hooks or flags. Every query takes a process, directly or from an element, has
 * Applying select the rows that fit its bundle identifier, and combines their answers into one
 * bool. A new integration is therefore a new row, and the queries stay as they are.
 */
#include "mac/app/picking/integrations.h"

#include "mac/platform/accessibility.h"
#include "mac/platform/apps.h"

namespace kst::mac {
namespace {

// The rows that apply to a process, by its app's bundle identifier.
std::vector<const Integrations::Entry*> Applying(pid_t pid) {
  // Stays empty when the app or its identifier is unknown; rows that accept any identifier still
  // apply then.
  std::string bundle_id;
  if (auto app = platform::RunningApplication(pid); app && app->bundle_id) {
    bundle_id = *app->bundle_id;
  }
  std::vector<const Integrations::Entry*> rows;
  for (const Integrations::Entry& row : Integrations::All()) {
    if (row.detect(bundle_id)) rows.push_back(&row);
  }
  return rows;
}

// Whether the executable at `path` is the Android emulator's.
bool IsEmulatorExecutable(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A prefix test, so a name such as qemu-system-aarch64 matches too.
  return name.starts_with("qemu-system");
}

}  // namespace

const std::vector<Integrations::Entry>& Integrations::All() {
  // Built on first use and never deleted, so the row pointers Applying hands out stay valid until
  // the process ends.
  static const auto* table = new std::vector<Entry>{
      {
          .id = "chromium-extension",
          .detect = [](std::string_view id) { return IsChromiumBrowser(id); },
          .claims =
              [](const AXEl& element, platform::Point point) {
                return AX::BelongsToExtension(element, point);
              },
      },
      {
          // Apps that build their tree only when asked (Electron and its
          // kin); every app is asked once.
          .id = "electron",
          .detect = [](std::string_view) { return true; },
          .prepare =
              [](pid_t pid) {
                return platform::AXSetBool(platform::AXApplication(pid),
                                           "AXManualAccessibility", true);
              },
      },
      {
          .id = "ios-simulator",
          .detect =
              [](std::string_view id) { return id == kSimulatorBundleId; },
          .refine_hover = true,
      },
      {
          .id = "android",
          .detect = [](std::string_view) { return true; },
          .deep_hover =
              [](pid_t pid) {
                // The bundle identifier does not decide this row: detect accepts everything, and
                // the executable's name is checked here on each call.
                auto app = platform::RunningApplication(pid);
                return app && app->executable &&
                       IsEmulatorExecutable(*app->executable);
              },
      },
  };
  return *table;
}

bool Integrations::Prepare(pid_t pid) {
  bool changed = false;
  for (const Entry* row : Applying(pid)) {
    // No early return, unlike the queries below: every applying row must get its prepare call,
    // even after one has reported a change.
    if (row->prepare && row->prepare(pid)) changed = true;
  }
  return changed;
}

bool Integrations::Claimed(const AXEl& element, platform::Point point) {
  // An element without a process id is looked up as 0.
  for (const Entry* row : Applying(element.Pid().value_or(0))) {
    if (row->claims && row->claims(element, point)) return true;
  }
  return false;
}

bool Integrations::DeepHover(pid_t pid) {
  for (const Entry* row : Applying(pid)) {
    if (row->deep_hover && row->deep_hover(pid)) return true;
  }
  return false;
}

bool Integrations::RefineHover(pid_t pid) {
  for (const Entry* row : Applying(pid)) {
    if (row->refine_hover) return true;
  }
  return false;
}

}  // namespace kst::mac
