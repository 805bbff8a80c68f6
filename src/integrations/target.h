// A point located inside a running app: what a surface found there, in
// the device's own coordinates, and how to map device boxes back to the
// screen.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bridge/decode.h"
#include "integrations/func_registry.h"
#include "integrations/lib/geometry.h"
#include "integrations/lib/ui_node.h"
#include "js/value.h"

namespace kst::integrations {

// The simulated device a target lies on.
struct SimScreen {
  std::string name;
  std::string runtime;
  std::string udid;
  std::optional<lib::ScreenSize> points;  // null when unreadable

  static auto Fields() {
    return std::tuple{bridge::Field("name", &SimScreen::name),
                      bridge::Field("runtime", &SimScreen::runtime),
                      bridge::Field("udid", &SimScreen::udid),
                      bridge::Field("points", &SimScreen::points)};
  }
};

struct Target {
  std::string surface;  // the id of the surface that made it
  // In the device's own coordinates (null when the screen point could not
  // be mapped); on macOS and in a failed target, the screen point.
  std::optional<lib::Point> point;
  // The view at the point, or (iOS Simulator) a node holding only the
  // element's box and name.
  std::optional<lib::UINode> node;
  // The app in front: an Android package or a macOS bundle id.
  std::optional<std::string> front;
  // Maps a box in device coordinates back to screen points; may be unset.
  ScreenMap to_screen;
  std::string failed;  // not empty when locating failed: why
  std::string serial;  // Android device serial
  std::optional<std::string> avd;
  std::optional<lib::Size> size;
  bool mapped = false;
  std::optional<double> density;
  double inset_top = 0;  // Android status bar height, device pixels
  std::optional<std::string> activity;
  std::optional<lib::Point> screen_point;
  std::optional<lib::Rect> window_rect;
  std::optional<SimScreen> device;
  int booted = 0;
  std::optional<std::vector<std::string>> apps;
  // Made by a surface's hover: writes the short forms.
  bool hover = false;
  // The copy stored in an enrichment: never writes toScreen.
  bool plain = false;

  // The JSON form: `surface` first, then the members that the kind of
  // target carries (a failed one: point, front (null) and failed), and
  // last, while a bridge server runs and the target has a screen mapping
  // and is not plain, `toScreen` as {"$fn": n} with the mapping added to
  // the server's registry. Each call adds it again.
  js::Value ToValue() const;

  // Reads every member whatever the surface, reading on past members of
  // the wrong shape (the first fault is returned). `toScreen` {"$fn": n}
  // gets the mapping back when a bridge server runs and its registry
  // holds n. `hover` and `plain` are never read.
  static std::string FromValue(const js::Value& v, Target& out);

  // The members read as plain fields, for FromValue.
  static auto Fields() {
    return std::tuple{bridge::Field("surface", &Target::surface),
                      bridge::Field("point", &Target::point),
                      bridge::Field("node", &Target::node),
                      bridge::Field("front", &Target::front),
                      bridge::Field("failed", &Target::failed),
                      bridge::Field("serial", &Target::serial),
                      bridge::Field("avd", &Target::avd),
                      bridge::Field("size", &Target::size),
                      bridge::Field("mapped", &Target::mapped),
                      bridge::Field("density", &Target::density),
                      bridge::Field("insetTop", &Target::inset_top),
                      bridge::Field("activity", &Target::activity),
                      bridge::Field("screenPoint", &Target::screen_point),
                      bridge::Field("windowRect", &Target::window_rect),
                      bridge::Field("device", &Target::device),
                      bridge::Field("booted", &Target::booted),
                      bridge::Field("apps", &Target::apps)};
  }
};

}  // namespace kst::integrations
