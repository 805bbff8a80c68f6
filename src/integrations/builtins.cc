#include "integrations/builtins.h"

namespace kst::integrations {

// Surfaces are detected and located in this order: the browser
// extension's pages, Android emulators, the iOS Simulator, then plain
// macOS apps. Each joins the list as it is built.
const std::vector<Surface>& Surfaces() {
  static const auto* surfaces = new std::vector<Surface>();
  return *surfaces;
}

// Enrichers are tried in this order: Electron, Tauri, Flutter, React
// Native. Each joins the list as it is built.
const std::vector<Enricher>& Enrichers() {
  static const auto* enrichers = new std::vector<Enricher>();
  return *enrichers;
}

}  // namespace kst::integrations
