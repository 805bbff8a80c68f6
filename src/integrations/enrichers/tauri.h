// The Tauri reader. A Tauri app draws in the system web view, which
// nothing here reads inside; what it adds is learnt from outside: whether
// the app is a development build, where its project lives, and where in
// the project's sources the picked element's text is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bridge/decode.h"
#include "integrations/enrichers/enricher.h"
#include "integrations/lib/sources/textsearch.h"

namespace kst::integrations {

struct TauriHandle {
  bool dev = false;
  std::optional<std::string> project;
  static auto Fields() {
    return std::tuple{bridge::Field("dev", &TauriHandle::dev),
                      bridge::Field("project", &TauriHandle::project)};
  }
};

struct TauriContext {
  bool dev = false;
  std::optional<std::string> project;
  std::optional<std::string> label;  // the text searched for
  std::vector<lib::Hit> matches;
  std::optional<std::string> hint;
  static auto Fields() {
    return std::tuple{bridge::Field("dev", &TauriContext::dev),
                      bridge::Field("project", &TauriContext::project),
                      bridge::Field("label", &TauriContext::label),
                      bridge::Field("matches", &TauriContext::matches),
                      bridge::Field("hint", &TauriContext::hint)};
  }
};

// The project folder of a Tauri app from its executable (the folder
// above src-tauri/target/), else from its working folder (the folder
// above src-tauri); empty when neither tells.
std::string TauriProject(std::string_view exe, std::string_view cwd);

// The reader's steps; `cwd_of` tells a process's working folder.
EnricherSpec<TauriHandle, TauriHandle, TauriContext> TauriSpec(
    std::function<std::string(long long pid)> cwd_of);
std::vector<std::string> TauriFormat(const TauriContext& c);

// The built-in Tauri reader.
Enricher TauriEnricher();

}  // namespace kst::integrations
