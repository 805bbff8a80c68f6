#include "mac/platform/headless/web/chromium.h"

#include <cstdio>
#include <utility>

#include "mac/platform/dispatch.h"

namespace kst::mac::headless {

using platform::InBackground;
using platform::OnMain;

Chromium& Chromium::Shared() {
  // Never destroyed: the browser goes when the process does.
  static auto* chromium = new Chromium;
  return *chromium;
}

void Chromium::WhenReady(std::function<void(const Status&)> done) {
  if (state_ == State::kReady || state_ == State::kFailed) {
    Status outcome = state_ == State::kReady ? Status() : failure_;
    OnMain([done = std::move(done), outcome] { done(outcome); });
    return;
  }
  waiting_.push_back(std::move(done));
  if (state_ == State::kStarting) return;
  state_ = State::kStarting;
  InBackground([this] {
    Status started = Start();
    OnMain([this, started] {
      state_ = started ? State::kReady : State::kFailed;
      failure_ = started;
      // Said once, with the browser's own last words when it had any: the
      // pages that wait for it each show the same error.
      if (!started) {
        std::fprintf(stderr, "Kestrine: web engine: %s\n",
                     started.error().message().c_str());
      }
      std::vector<std::function<void(const Status&)>> waiting;
      waiting.swap(waiting_);
      for (auto& w : waiting) w(started);
    });
  });
}

Status Chromium::Start() {
  chromium::Options options;
  // The app's pages are its own files and scheme: they need no network,
  // and a page that asks for one gets none.
  options.network = chromium::Network::kNone;
  options.events = [this](const std::string& method, const js::Value& params,
                          const std::string& session) {
    Event(method, params, session);
  };
  options.ended = [this] { Ended(); };
  Result<std::unique_ptr<chromium::Browser>> browser =
      chromium::Browser::Start(std::move(options));
  if (!browser) return Fail(browser.error());
  // Kept for the life of the process: the browser's lifeline is in it.
  browser_ = std::move(*browser);
  return {};
}

void Chromium::Ended() {
  // The browser went (it crashed, or was killed): every page goes with
  // it. The app's own end closes nothing here, so this is news.
  OnMain([this] {
    std::map<std::string, SessionEvents> sessions;
    sessions.swap(sessions_);
    for (auto& [session, events] : sessions) {
      events("Inspector.detached",
             js::NewObject("reason", "the browser ended"));
    }
  });
}

void Chromium::Event(const std::string& method, const js::Value& params,
                     const std::string& session) {
  if (session.empty()) return;  // the browser's own: nothing to do
  OnMain([this, method, params, session] {
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    SessionEvents events = it->second;  // it may unroute itself
    events(method, params);
  });
}

void Chromium::Route(const std::string& session, SessionEvents events) {
  sessions_[session] = std::move(events);
}

void Chromium::Unroute(const std::string& session) { sessions_.erase(session); }

}  // namespace kst::mac::headless
