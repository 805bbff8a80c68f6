#include "integrations/builtins.h"

#include "integrations/enrichers/electron.h"
#include "integrations/enrichers/flutter.h"
#include "integrations/enrichers/react_native.h"
#include "integrations/enrichers/tauri.h"
#include "integrations/surfaces/android_surface.h"
#include "integrations/surfaces/chromium_extension.h"
#include "integrations/surfaces/ios_simulator.h"
#include "integrations/surfaces/macos_surface.h"

namespace kst::integrations {

// Surfaces are detected and located in this order: the browser
// extension's pages, Android emulators, the iOS Simulator, then plain
// macOS apps, which take every pick no other surface holds. Each joins
// the list as it is built.
const std::vector<Surface>& Surfaces() {
  static const auto* surfaces = new std::vector<Surface>{
      ChromiumExtensionSurface(),
      AndroidSurface(),
      IosSimulatorSurface(),
      MacosSurface(),
  };
  return *surfaces;
}

// Enrichers are tried in this order: Electron, Tauri, Flutter, React
// Native. Each joins the list as it is built.
const std::vector<Enricher>& Enrichers() {
  static const auto* enrichers = new std::vector<Enricher>{
      ElectronEnricher(),
      TauriEnricher(),
      FlutterEnricher(),
      ReactNativeEnricher(),
  };
  return *enrichers;
}

}  // namespace kst::integrations
