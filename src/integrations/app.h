// The picked app: the app-pick data as the desktop app sends it, and the
// facts gathered about the running app that every surface and framework
// reader works from.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bridge/decode.h"
#include "integrations/lib/geometry.h"
#include "integrations/lib/proc.h"
#include "js/value.h"

namespace kst::integrations {

// The app a desktop pick names.
struct PickApp {
  std::string name;
  std::string bundle_id;
  // Any JSON value: the desktop app sends a number, other senders text.
  js::Value pid;

  // The process id the pick names: `pid` read as a JavaScript number, cut
  // toward zero; 0 (unknown) when that is not a number, is 0 or below, or
  // lies beyond any process id. Callers never signal or probe 0.
  long long Pid() const;

  static auto Fields() {
    return std::tuple{bridge::Field("name", &PickApp::name),
                      bridge::Field("bundleId", &PickApp::bundle_id),
                      bridge::Field("pid", &PickApp::pid)};
  }
};

// The data of a desktop pick (and of a hover question), as far as the
// integrations read it.
struct PickData {
  std::string kind;  // "app" for a desktop pick
  std::string name;
  std::string text;
  std::string identifier;
  std::string url;
  std::string window;
  PickApp app;
  std::optional<lib::Rect> rect;
  std::optional<lib::Rect> window_rect;
  // The on-screen frame of a simulated device's screen (iOS Simulator).
  std::optional<lib::Rect> screen_rect;
  std::optional<lib::Point> point;

  static auto Fields() {
    return std::tuple{bridge::Field("kind", &PickData::kind),
                      bridge::Field("name", &PickData::name),
                      bridge::Field("text", &PickData::text),
                      bridge::Field("identifier", &PickData::identifier),
                      bridge::Field("url", &PickData::url),
                      bridge::Field("window", &PickData::window),
                      bridge::Field("app", &PickData::app),
                      bridge::Field("rect", &PickData::rect),
                      bridge::Field("windowRect", &PickData::window_rect),
                      bridge::Field("screenRect", &PickData::screen_rect),
                      bridge::Field("point", &PickData::point)};
  }
};

// The picked app with what is known of its process and bundle.
struct App {
  std::string name;
  std::string bundle_id;
  long long pid = 0;   // 0 when unknown
  std::string exe;     // the executable's path
  std::string bundle;  // the .app bundle holding it, or empty
  std::string args;    // the process's whole command line
  std::vector<std::string> frameworks;
  bool asar = false;
  bool app_dir = false;
  // The marker texts found in the executable; empty when not searched.
  std::vector<std::string> markers;
  // The whole process list, for simulators and emulators only.
  std::optional<std::vector<lib::Proc>> procs;
  std::string window;
  std::optional<lib::Rect> rect;
  std::optional<lib::Rect> window_rect;
  // The pick point; the centre of `rect` when the pick had none.
  std::optional<lib::Point> point;
  PickData data;

  static auto Fields() {
    return std::tuple{bridge::Field("name", &App::name),
                      bridge::Field("bundleId", &App::bundle_id),
                      bridge::Field("pid", &App::pid),
                      bridge::Field("exe", &App::exe),
                      bridge::Field("bundle", &App::bundle),
                      bridge::Field("args", &App::args),
                      bridge::Field("frameworks", &App::frameworks),
                      bridge::Field("asar", &App::asar),
                      bridge::Field("appDir", &App::app_dir),
                      bridge::Field("markers", &App::markers),
                      bridge::Field("procs", &App::procs),
                      bridge::Field("window", &App::window),
                      bridge::Field("rect", &App::rect),
                      bridge::Field("windowRect", &App::window_rect),
                      bridge::Field("point", &App::point),
                      bridge::Field("data", &App::data)};
  }
};

}  // namespace kst::integrations
