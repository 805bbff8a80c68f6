#include "mac/app/pages/module_panel.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/base64.h"
#include "mac/app/pages/setup.h"
#include "mac/app/pages/setup_window.h"
#include "mac/app/picking/ax.h"
#include "mac/app/picking/capture.h"
#include "mac/app/shell/agent_watch.h"
#include "mac/app/shell/cli.h"
#include "mac/app/shell/hub.h"
#include "mac/app/shell/idle.h"
#include "mac/app/shell/log.h"
#include "mac/platform/accessibility.h"
#include "mac/platform/audio.h"
#include "mac/platform/bundle.h"
#include "mac/platform/defaults.h"
#include "mac/platform/dispatch.h"
#include "mac/platform/json_numbers.h"
#include "mac/platform/layers.h"
#include "mac/platform/pasteboard.h"
#include "mac/platform/probes.h"
#include "mac/platform/screen_capture.h"
#include "mac/platform/system.h"
#include "mac/platform/workspace.h"

namespace kst::mac {
namespace {

using platform::Rect;
using platform::Size;

constexpr std::chrono::milliseconds kToggleGap{300};

// The stored routes: an object of strings, else none at all.
js::Object ReadRoutes(const js::Value& stored) {
  js::Object routes = js::NewObject();
  if (!stored.IsObject()) return routes;
  for (const auto& [bundle, session] : stored.AsObject().Entries()) {
    if (!session.IsString()) return js::NewObject();
    routes.Set(bundle, session);
  }
  return routes;
}

// Whether `url` reads as a web address: an http or https scheme and
// nothing a URL cannot hold.
bool WebLink(const std::string& url) {
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  const size_t colon = url.find(':');
  if (colon == std::string::npos) return false;
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

js::Value TextOrNull(const std::optional<std::string>& s) {
  return s ? js::Value(*s) : js::Value(js::null);
}

std::string Number(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}

}  // namespace

std::vector<platform::RunningApp> AppIcon::Open() {
  return platform::RegularApplications();
}

std::optional<std::string> AppIcon::Of(const platform::RunningApp& app) {
  static auto* cache = new std::map<std::string, std::string>;
  if (!app.bundle_id) return std::nullopt;
  if (auto it = cache->find(*app.bundle_id); it != cache->end())
    return it->second;
  std::optional<std::string> png = platform::AppIconPng(app, 32);
  if (!png) return std::nullopt;
  std::string url = "data:image/png;base64," + EncodeBase64(*png);
  (*cache)[*app.bundle_id] = url;
  return url;
}

ModulePanel& ModulePanel::Shared() {
  static ModulePanel* panel = [] {
    Deps d;
    Hub& hub = Hub::Shared();
    d.page.request = [&hub](const std::string& op, const js::Object& params,
                            Hub::Completion done) {
      hub.Request(op, params, std::move(done));
    };
    d.page.open_in_browser = platform::OpenURL;
    d.now = [] { return Clock::now(); };
    d.used = Idle::Use;
    d.log = [](std::string_view line) { Log(line); };
    d.hub_up = [&hub] { return hub.connected(); };
    d.browsers = [&hub] { return hub.browsers(); };
    d.version = platform::InfoString("CFBundleShortVersionString").value_or("");
    d.agents_check = [](const std::string& why) {
      AgentWatch::Shared().Check(why);
    };
    d.agent_watch_enabled = [] { return AgentWatch::Shared().enabled(); };
    d.agents = [](std::function<void(js::Object)> done) {
      CLI::Shared().Agents(std::move(done));
    };
    // Setup is finished once the permissions are granted and the first
    // pick made (the onboarding mark "pick", in a dictionary of booleans).
    d.setup_finished = [] {
      return platform::AXProcessTrusted() &&
             platform::PreflightScreenCaptureAccess() && Setup::Marked("pick");
    };
    d.setup_show = [] { SetupWindow::Shared().Show(); };
    d.setup_close = [] { SetupWindow::Shared().Close(); };
    d.setup_emit = [](const js::Object& message) {
      SetupWindow::Shared().Emit(message);
    };
    d.setup_is_key = [] { return SetupWindow::Shared().key(); };
    d.make_panel = [] { return platform::KeyPanel::Make("drawer"); };
    d.mouse = platform::MouseLocation;
    d.screens = platform::Screens;
    d.page_file = []() -> std::optional<std::string> {
      if (const char* dir = std::getenv("KESTRINE_MODULE_DIR")) {
        return std::string(dir) + "/module.html";
      }
      const std::string resource =
          platform::ResourcePath() + "/module/module.html";
      std::error_code ec;
      if (platform::ResourcePath().empty() ||
          !std::filesystem::is_regular_file(resource, ec)) {
        return std::nullopt;
      }
      return resource;
    };
    d.self = getpid();
    d.frontmost = platform::FrontmostApplication;
    d.open_apps = AppIcon::Open;
    d.icon = AppIcon::Of;
    d.activate_self = platform::ActivateSelf;
    d.activate = platform::ActivateApplication;
    d.copy = [](const std::string& text) {
      platform::SetPasteboardText(text);
      return true;
    };
    d.terminate = [] { platform::Exit(0); };
    d.after = [](std::chrono::milliseconds delay, std::function<void()> task) {
      platform::OnMainAfter(delay, std::move(task));
    };
    d.defaults_get = platform::DefaultsGet;
    d.defaults_set = platform::DefaultsSet;
    auto* p = new ModulePanel(std::move(d));  // lives as long as the app
    return p;
  }();
  return *panel;
}

ModulePanel::ModulePanel(Deps deps)
    : HostPage([&] {
        HostPage::Deps page = deps.page;
        page.actions = [this]() -> const Actions& { return actions; };
        return page;
      }()),
      deps_(std::move(deps)) {
  AddActions();
}

void ModulePanel::AddActions() {
  actions["copy"] = [this](const js::Object& payload, Reply reply) {
    const js::Value& text = payload.Get("text");
    if (deps_.copy && deps_.copy(text.IsString() ? text.AsString() : "")) {
      reply(js::Value(true));
    } else {
      reply(Fail("couldn't copy"));
    }
  };
  actions["open"] = [this](const js::Object& payload, Reply reply) {
    const js::Value& url = payload.Get("url");
    if (!url.IsString() || !WebLink(url.AsString())) {
      reply(Fail("not a web link"));
      return;
    }
    if (deps().open_in_browser) deps().open_in_browser(url.AsString());
    reply(js::Value(true));
  };
  actions["close"] = [this](const js::Object&, Reply reply) {
    Hide(true);
    reply(js::Value(true));
  };
  actions["targets"] = [this](const js::Object&, Reply reply) {
    Targets(std::move(reply));
  };
  actions["route"] = [this](const js::Object& payload, Reply reply) {
    Route(payload, std::move(reply));
  };
  actions["chosen"] = [this](const js::Object& payload, Reply reply) {
    const js::Value& choice = payload.Get("choice");
    auto it = choice.IsString() ? local_choices_.find(choice.AsString())
                                : local_choices_.end();
    if (it == local_choices_.end()) {
      reply(js::Value(false));
      return;
    }
    Choice done = std::move(it->second);
    local_choices_.erase(it);
    const js::Value& session = payload.Get("session");
    done(session.IsString() ? std::optional(session.AsString()) : std::nullopt);
    reply(js::Value(true));
  };
  actions["agents"] = [this](const js::Object&, Reply reply) {
    auto answer = [this, reply = std::move(reply)](js::Object agents) {
      js::Object all = agents ? agents.Clone() : js::NewObject();
      const bool on = deps_.agent_watch_enabled && deps_.agent_watch_enabled();
      all.Set("_auto", js::NewObject("on", on));
      reply(js::Value(all));
    };
    if (deps_.agents) {
      deps_.agents(std::move(answer));
    } else {
      answer(js::NewObject());
    }
  };
  actions["setup"] = [](const js::Object&, Reply reply) {
    Setup::State([reply = std::move(reply)](js::Object state) {
      reply(js::Value(state));
    });
  };
  actions["setup_do"] = [this](const js::Object& payload, Reply reply) {
    SetupStep(payload, std::move(reply));
  };
  actions["state"] = [this](const js::Object&, Reply reply) {
    reply(js::Value(js::NewObject(
        "hubUp", deps_.hub_up && deps_.hub_up(), "browsers",
        static_cast<double>(deps_.browsers ? deps_.browsers() : 0), "version",
        deps_.version)));
  };
}

void ModulePanel::SetupStep(const js::Object& payload, Reply reply) {
  const js::Value& step_value = payload.Get("step");
  const std::string step = step_value.IsUndefined() ? "" : js::Str(step_value);
  std::optional<int64_t> at;
  if (std::optional<double> n = platform::FiniteNumber(payload.Get("at"))) {
    at = static_cast<int64_t>(*n);
  }
  auto resume_at = [this, at] {
    if (at && deps_.defaults_set)
      deps_.defaults_set("setup_resume", js::Value(*at));
  };
  if (step == "accessibility") {
    Setup::GrantAccessibility();
    reply(js::Value(true));
  } else if (step == "screen") {
    resume_at();
    Capture::Ask();
    if (deps().open_in_browser) {
      deps().open_in_browser(
          "x-apple.systempreferences:com.apple.preference.security?Privacy_"
          "ScreenCapture");
    }
    reply(js::Value(true));
  } else if (step == "mic") {
    const platform::AudioAuth auth = platform::AudioAuthorization();
    if (auth == platform::AudioAuth::kDenied ||
        auth == platform::AudioAuth::kRestricted) {
      resume_at();
    }
    Setup::GrantMic([reply = std::move(reply)] { reply(js::Value(true)); });
  } else if (step == "chrome") {
    if (deps().open_in_browser)
      deps().open_in_browser(std::string(Setup::ChromeStore()));
    reply(js::Value(true));
  } else if (step == "relaunch") {
    if (deps_.log) {
      deps_.log("setup: restarting, back to screen " +
                (at ? std::to_string(*at) : std::string("none")));
    }
    resume_at();
    Setup::OpenAgain(0.7);
    reply(js::Value(true));
    if (deps_.terminate) deps_.terminate();
  } else if (step == "done") {
    Setup::Mark("hidden", true);
    if (deps_.setup_close) deps_.setup_close();
    if (deps_.after)
      deps_.after(std::chrono::milliseconds(350), [] { Setup::ShowTip(); });
    reply(js::Value(true));
  } else if (step == "open") {
    Hide(false);
    if (deps_.setup_show) deps_.setup_show();
    reply(js::Value(true));
  } else {
    reply(Fail("no setup step " + step));
  }
}

void ModulePanel::Show(const js::Object& message) {
  if (deps_.used) deps_.used();
  const std::string type = js::Str(message.Get("type"));
  if (type == "module_open") {
    if (deps_.setup_finished && !deps_.setup_finished()) {
      if (deps_.log) deps_.log("drawer: setup isn't finished, showing setup");
      if (deps_.setup_show) deps_.setup_show();
      return;
    }
    if (deps_.agents_check) deps_.agents_check("drawer opened");
  }
  choosing_ = type == "choose";
  if (!visible()) {
    std::optional<platform::RunningApp> front =
        deps_.frontmost ? deps_.frontmost() : std::nullopt;
    if (front && front->pid == deps_.self) {
      // The setup window in front: closing the drawer goes back to it.
      if (!deps_.setup_is_key || !deps_.setup_is_key()) front.reset();
    }
    previous_ = front;
  }
  platform::KeyPanel& panel = Build();
  const platform::Point p = deps_.mouse ? deps_.mouse() : platform::Point{};
  const std::vector<platform::Screen> screens =
      deps_.screens ? deps_.screens() : std::vector<platform::Screen>{};
  Rect visible{0, 0, kDefaultSize.w + 40, kDefaultSize.h + 40};
  if (!screens.empty()) {
    visible = screens.front().visible;
    for (const platform::Screen& s : screens) {
      if (s.frame.Contains(p)) {
        visible = s.visible;
        break;
      }
    }
  }
  panel.SetFrame(Place(p, visible, SavedSize()));
  if (deps_.activate_self) deps_.activate_self();
  panel.MakeKeyAndOrderFront();
  Emit(message);
  if (type == "module_open" && deps_.setup_emit) deps_.setup_emit(message);
}

void ModulePanel::Toggle() {
  if (visible()) {
    Hide(true);
    return;
  }
  if (hidden_at_ && deps_.now && deps_.now() - *hidden_at_ < kToggleGap) return;
  Show(js::NewObject("type", "module_open"));
}

void ModulePanel::Hide(bool refocus) {
  if (!visible()) return;
  if (deps_.used) deps_.used();
  choosing_ = false;
  panel_->OrderOut();
  if (deps_.now) hidden_at_ = deps_.now();
  Emit(js::NewObject("type", "module_closed"));
  if (refocus && previous_ && deps_.activate) deps_.activate(previous_->pid);
  previous_.reset();
  // A choice nobody can answer any more would hold its pick back for
  // good: it goes without a session, as a dismissal sends it.
  std::map<std::string, Choice> waiting = std::move(local_choices_);
  local_choices_.clear();
  for (auto& [id, done] : waiting) done(std::nullopt);
}

void ModulePanel::Choose(const std::string& title,
                         const std::optional<std::string>& icon, Choice done) {
  const std::string id = "app-" + std::to_string(++choice_seq_);
  local_choices_[id] = std::move(done);
  js::Object where = js::NewObject("kind", "app", "title", title);
  if (icon) where.Set("icon", *icon);
  Show(
      js::NewObject("type", "choose", "id", id, "local", true, "where", where));
}

platform::KeyPanel& ModulePanel::Build() {
  if (panel_) return *panel_;
  panel_ = deps_.make_panel ? deps_.make_panel()
                            : platform::KeyPanel::Make("drawer");
  panel_->on_escape = [this] { Hide(true); };
  panel_->on_resign_key = [this] {
    if (!choosing_) Hide(false);
  };
  DragWebView& web = MakeWebView({.name = "drawer", .schemes = {}});
  web.resizable = true;
  web.min_size = kMinSize;
  web.resized = [this](Size size) {
    if (deps_.defaults_set)
      deps_.defaults_set("moduleSize", js::Value(SizeText(size)));
  };
  panel_->SetContent(web.shared_view());
  std::optional<std::string> page =
      deps_.page_file ? deps_.page_file() : std::nullopt;
  if (page) {
    web.view().LoadFile(*page,
                        std::filesystem::path(*page).parent_path().string());
  } else if (deps_.log) {
    deps_.log("module.html missing from the app bundle");
  }
  return *panel_;
}

Rect ModulePanel::Place(platform::Point p, Rect v, std::optional<Size> size) {
  const Size s = size.value_or(kDefaultSize);
  const double w = std::min(s.w, v.w - 20);
  const double h = std::min(s.h, v.h - 20);
  double x = p.x + 12;
  if (v.MaxX() - 10 < p.x + 12 + w) x = p.x - 12 - w;
  double y = p.y - 12 - h;
  if (y < v.y + 10) y = p.y + 12;
  x = std::max(x, v.x + 10);
  x = std::min(x, v.MaxX() - 10 - w);
  y = std::max(y, v.y + 10);
  y = std::min(y, v.MaxY() - 10 - h);
  return {x, y, w, h};
}

std::optional<Size> ModulePanel::SavedSize() const {
  if (!deps_.defaults_get) return std::nullopt;
  const js::Value stored = deps_.defaults_get("moduleSize");
  if (!stored.IsString()) return std::nullopt;
  std::optional<Size> size = ParseSize(stored.AsString());
  if (!size || size->w < kMinSize.w || size->h < kMinSize.h)
    return std::nullopt;
  return size;
}

std::string ModulePanel::SizeText(Size size) {
  return "{" + Number(size.w) + ", " + Number(size.h) + "}";
}

std::optional<Size> ModulePanel::ParseSize(std::string_view text) {
  // As the system reads it: the first two numbers in the text, a missing
  // one as 0.
  double n[2] = {0, 0};
  int found = 0;
  for (size_t i = 0; i < text.size() && found < 2;) {
    const char c = text[i];
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
      double v = 0;
      const char* start = text.data() + i + (c == '+' ? 1 : 0);
      auto [end, ec] = std::from_chars(start, text.data() + text.size(), v);
      if (ec == std::errc() && std::isfinite(v)) {
        n[found++] = v;
        i = static_cast<size_t>(end - text.data());
        continue;
      }
    }
    ++i;
  }
  return Size{n[0], n[1]};
}

void ModulePanel::Targets(Reply reply) {
  const std::optional<platform::RunningApp> previous = previous_;
  auto answer = [this, previous,
                 reply = std::move(reply)](Result<js::Value> tab) {
    js::Object result =
        tab && tab->IsObject() ? tab->AsObject().Clone() : js::NewObject();
    js::Value front = js::null;
    if (previous && previous->bundle_id) {
      const bool tab_front = IsChromiumBrowser(*previous->bundle_id) &&
                             deps_.browsers && deps_.browsers() > 0 &&
                             result.Get("injectable") == js::Value(true);
      front = js::Value(tab_front ? "tab" : "app");
    }
    result.Set("front", front);
    result.Set("bundleId",
               TextOrNull(previous ? previous->bundle_id : std::nullopt));
    const js::Object routes = ReadRoutes(
        deps_.defaults_get ? deps_.defaults_get("routes") : js::Value());
    std::vector<platform::RunningApp> apps =
        deps_.open_apps ? deps_.open_apps()
                        : std::vector<platform::RunningApp>{};
    if (previous) apps.push_back(*previous);
    js::Array list;
    std::set<std::string> listed;
    for (const platform::RunningApp& app : apps) {
      if (!app.bundle_id || !listed.insert(*app.bundle_id).second) continue;
      const js::Value& owner = routes.Get(*app.bundle_id);
      list.push_back(js::Value(js::NewObject(
          "bundleId", *app.bundle_id, "name", app.name.value_or(*app.bundle_id),
          "icon", TextOrNull(deps_.icon ? deps_.icon(app) : std::nullopt),
          "owner", owner.IsString() ? owner : js::Value(js::null))));
    }
    result.Set("apps", js::Value(std::move(list)));
    reply(js::Value(result));
  };
  if (!deps().request) {
    answer(js::Value());
    return;
  }
  deps().request("active_tab", js::NewObject("tabs", true), std::move(answer));
}

void ModulePanel::Route(const js::Object& payload, Reply reply) {
  std::vector<std::string> apps;
  if (payload.Get("all") == js::Value(true)) {
    for (const platform::RunningApp& app :
         deps_.open_apps ? deps_.open_apps()
                         : std::vector<platform::RunningApp>{}) {
      if (app.bundle_id) apps.push_back(*app.bundle_id);
    }
  } else if (const js::Value& id = payload.Get("bundleId");
             id.IsString() && !id.AsString().empty()) {
    apps.push_back(id.AsString());
  } else {
    reply(Fail("which app?"));
    return;
  }
  const js::Value& session = payload.Get("session");
  for (const std::string& bundle : apps) {
    js::Object routes = ReadRoutes(
        deps_.defaults_get ? deps_.defaults_get("routes") : js::Value());
    if (session.IsString()) {
      routes.Set(bundle, session);
    } else {
      routes.Delete(bundle);
    }
    if (deps_.defaults_set) deps_.defaults_set("routes", js::Value(routes));
  }
  reply(js::Value(js::NewObject("tabs", static_cast<double>(apps.size()))));
}

}  // namespace kst::mac
