// The Flutter reader: for an app under `flutter run` in debug mode (on the
// iOS Simulator, an Android emulator or device, or the Mac), it asks the
// app's Dart VM service to hit-test the picked point and walk the widget
// tree, and reports the widget there with its source line, the texts it
// shows and the project's widgets around it. While the user hovers over a
// simulator or emulator it answers with the on-screen box of the app's
// widget under the pointer, over one VM-service session kept per app.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bridge/decode.h"
#include "integrations/enrichers/enricher.h"
#include "integrations/enrichers/flutter_sessions.h"

namespace kst::integrations {

struct FlutterHandle {
  std::optional<std::string> project;
  std::string mode = "debug";
  static auto Fields() {
    return std::tuple{bridge::Field("project", &FlutterHandle::project),
                      bridge::Field("mode", &FlutterHandle::mode)};
  }
};

// One widget of the chain the app reports, from the hit widget outward.
struct FlutterWidget {
  std::string widget;  // its type name
  std::string file;    // its creation file, as the app names it
  double line = 0;
  double column = 0;
  std::optional<std::string> text;  // a Text widget's string
  std::optional<std::string> key;
  // Texts inside it (up to 4); null when the app did not collect them.
  std::optional<std::vector<std::string>> texts;
  static auto Fields() {
    using bridge::Omit;
    return std::tuple{
        bridge::Field("widget", &FlutterWidget::widget),
        bridge::Field("file", &FlutterWidget::file),
        bridge::Field("line", &FlutterWidget::line),
        bridge::Field("column", &FlutterWidget::column, Omit::kEmpty),
        bridge::Field("text", &FlutterWidget::text),
        bridge::Field("key", &FlutterWidget::key),
        bridge::Field("texts", &FlutterWidget::texts)};
  }
};

struct FlutterResult {
  std::optional<std::string> project;
  std::string mode;
  std::string why;          // "no-point", "no-vm-service" or "unmapped"
  bool background = false;  // the point is not in this app: step aside
  std::optional<std::string> app;
  std::optional<std::string> device;
  std::string uri;  // the VM service that answered
  double dpr = 0;
  std::optional<std::string> state;
  std::optional<std::string> render;
  std::vector<FlutterWidget> chain;
  static auto Fields() {
    using bridge::Omit;
    return std::tuple{
        bridge::Field("project", &FlutterResult::project),
        bridge::Field("mode", &FlutterResult::mode),
        bridge::Field("why", &FlutterResult::why, Omit::kEmpty),
        bridge::Field("background", &FlutterResult::background, Omit::kEmpty),
        bridge::Field("app", &FlutterResult::app, Omit::kEmpty),
        bridge::Field("device", &FlutterResult::device, Omit::kEmpty),
        bridge::Field("uri", &FlutterResult::uri, Omit::kEmpty),
        bridge::Field("dpr", &FlutterResult::dpr, Omit::kEmpty),
        bridge::Field("state", &FlutterResult::state, Omit::kEmpty),
        bridge::Field("render", &FlutterResult::render, Omit::kEmpty),
        bridge::Field("chain", &FlutterResult::chain, Omit::kEmpty)};
  }
};

struct FlutterContext {
  std::optional<std::string> project;
  std::string mode;
  std::optional<std::string> device;
  std::optional<FlutterWidget> widget;  // the widget under the point
  std::optional<std::vector<std::string>> contains;
  std::vector<FlutterWidget> inside;  // enclosing project widgets, up to 6
  std::optional<std::string> app_id;
  std::optional<std::string> label;
  std::optional<std::string> why;
  std::optional<std::string> hint;
  static auto Fields() {
    return std::tuple{bridge::Field("project", &FlutterContext::project),
                      bridge::Field("mode", &FlutterContext::mode),
                      bridge::Field("device", &FlutterContext::device),
                      bridge::Field("widget", &FlutterContext::widget),
                      bridge::Field("contains", &FlutterContext::contains),
                      bridge::Field("inside", &FlutterContext::inside),
                      bridge::Field("appId", &FlutterContext::app_id),
                      bridge::Field("label", &FlutterContext::label),
                      bridge::Field("why", &FlutterContext::why),
                      bridge::Field("hint", &FlutterContext::hint)};
  }
};

// The library both expressions are evaluated in: its private
// _getCreationLocation tells where a widget was made.
inline constexpr std::string_view kWidgetInspectorLibrary =
    "package:flutter/src/widgets/widget_inspector.dart";

// The Dart expressions, for the point (x, y): in physical pixels when
// `scale` is "px", else in logical pixels. Each answers a JSON text.
std::string HitTestExpression(double x, double y, std::string_view scale);
std::string HoverExpression(double x, double y, std::string_view scale);

// The class names declared in the project's lib folder (8 levels down at
// most); none for an empty project. Files are read again only when they
// change.
std::optional<std::set<std::string>> ProjectClasses(std::string_view project);

// `file` (a path or a file: address) relative to the project when inside
// it, else with the home folder written as "~".
std::string RelTo(std::string_view file, std::string_view project);

// The reader's steps over `env`.
EnricherSpec<FlutterHandle, FlutterResult, FlutterContext> FlutterSpec(
    FlutterEnv env);
std::vector<std::string> FlutterFormat(const FlutterContext& c);

// The hover refinement alone, as the bridge offers it.
std::optional<Hover> FlutterRefineHover(const App& app, const Target& target,
                                        const FlutterEnv& env);

// The built-in Flutter reader.
Enricher FlutterEnricher();

}  // namespace kst::integrations
