// A web view for tests: it keeps the scripts it is asked to run, lets the
// test post page messages and finish loads, and plays back mouse events.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mac/platform/web_view.h"

namespace kst::mac {

class TestWebView : public platform::WebView {
 public:
  void AddMessageHandler(
      const std::string& name,
      std::function<void(const js::Value&)> handler) override {
    handlers[name] = std::move(handler);
  }
  void RemoveMessageHandler(const std::string& name) override {
    handlers.erase(name);
  }
  void LoadFile(const std::string& file, const std::string& access) override {
    loads.push_back(file + " " + access);
  }
  void LoadUrl(const std::string& url) override { loads.push_back(url); }
  void Evaluate(const std::string& script) override {
    scripts.push_back(script);
  }
  platform::Size BoundsSize() const override {
    return window ? platform::Size{window->w, window->h} : platform::Size{};
  }
  std::optional<platform::Rect> WindowFrame() const override { return window; }
  void SetWindowFrame(platform::Rect frame) override {
    window = frame;
    ++frames_set;
  }
  std::optional<platform::ViewMouse> NextMouse() override {
    if (mouse.empty()) return std::nullopt;
    platform::ViewMouse m = mouse.front();
    mouse.pop_front();
    return m;
  }
  void DragWindow(const platform::ViewMouse&) override { ++drags; }

  // What the page does: posts a body to "host"; its load finishes.
  void Post(const js::Value& body) {
    if (auto it = handlers.find("host"); it != handlers.end()) it->second(body);
  }
  void Finish() {
    if (on_finish) on_finish();
  }

  std::map<std::string, std::function<void(const js::Value&)>> handlers;
  std::vector<std::string> loads, scripts;
  std::optional<platform::Rect> window;
  std::deque<platform::ViewMouse> mouse;
  int frames_set = 0, drags = 0;
};

}  // namespace kst::mac
