// What the app does with the hub's answer to a narration: the toasts of a
// delivered transcript, and the road of a recording the server could not
// transcribe (this Mac, then the hub again at 20 and 90 s).
#include <regex>

#include "mac/app/shell/hub.h"
#include "mac/app/shell/text.h"
#include "mac/app/voice/narration.h"
#include "mac/platform/defaults.h"

namespace kst::mac {
namespace {

constexpr std::string_view kUnavailable = "transcription_unavailable";

js::Object AsObject(const js::Value& v) {
  return v.IsObject() ? v.AsObject() : js::NewObject();
}

std::string TrimmedText(const js::Value& reply) {
  const js::Value& text = js::Get(reply, "text");
  return text.IsString() ? std::string(TrimSpace(text.AsString())) : "";
}

void ErrorToast(const std::string& text, std::optional<double> seconds = {}) {
  Narration::deps().toast(js::NewObject("error", text), seconds);
}

// Routes each app to the session in the user default "routes".
void RouteApps(const js::Array& apps, const std::string& session) {
  js::Value stored = platform::DefaultsGet("routes");
  js::Object routes = js::NewObject();
  if (stored.IsObject()) {
    bool strings = true;
    for (const std::string& key : stored.AsObject().Keys()) {
      if (!stored.AsObject().Get(key).IsString()) strings = false;
    }
    if (strings) routes = stored.AsObject();
  }
  for (const js::Value& app : apps) routes.Set(app.AsString(), session);
  platform::DefaultsSet("routes", js::Value(routes));
}

}  // namespace

std::string Narration::Explain(const Error& error) {
  const std::optional<std::string> code = HubCode(error);
  if (code && (*code == "own_key_refused" || *code == "no_key" ||
               *code == "missing_key" || *code == "keys_missing")) {
    return "Your xAI key was refused: check it in Kestrine → Settings → Voice";
  }
  return error.message();
}

std::string Narration::Shown(std::string_view text) {
  const GraphemeCut cut = FirstGraphemes(text, 60);
  std::string shown(cut.text);
  if (cut.cut) shown += "…";
  return shown;
}

void Narration::Failed(const Error& error, const std::string& id,
                       const std::string& wav) {
  if (HubCode(error) != kUnavailable) {
    ErrorToast(Explain(error));
    return;
  }
  deps().toast(js::NewObject("text", "Transcribing on this Mac…"), 3.0);
  deps().transcribe(
      wav,
      [id](std::string text, js::Array words) {
        deps().request("narrate_retry",
                       js::NewObject("narration", id, "text", text, "words",
                                     std::move(words), "source", "apple"),
                       [](Result<js::Value> reply) {
                         if (!reply) {
                           ErrorToast(Explain(reply.error()));
                           return;
                         }
                         Delivered(js::Value(AsObject(*reply)));
                       });
      },
      [id](std::string message) {
        deps().log("narration " + id + ": " + message + "; retrying later");
        ErrorToast(
            "Couldn't transcribe it yet. Your recording is kept; trying again "
            "shortly.",
            5.0);
        Retry(id, {std::chrono::seconds(20), std::chrono::seconds(90)});
      });
}

void Narration::Retry(const std::string& id,
                      std::vector<std::chrono::seconds> delays) {
  if (delays.empty()) {
    ErrorToast(
        "Still couldn't transcribe your narration. The recording is kept in "
        "~/.kestrine/narrations.",
        7.0);
    return;
  }
  const std::chrono::seconds first = delays.front();
  delays.erase(delays.begin());
  deps().after(first, [id, rest = std::move(delays)] {
    deps().request("narrate_retry", js::NewObject("narration", id),
                   [id, rest](Result<js::Value> reply) {
                     if (reply) {
                       Delivered(js::Value(AsObject(*reply)));
                     } else if (HubCode(reply.error()) == kUnavailable) {
                       Retry(id, rest);
                     } else {
                       ErrorToast(Explain(reply.error()));
                     }
                   });
  });
}

void Narration::Delivered(const js::Value& reply) {
  const std::string text = TrimmedText(reply);
  if (text.empty()) {
    deps().toast(js::NewObject("text", "Nothing heard, narration dropped"),
                 std::nullopt);
    return;
  }
  const std::string shown = Shown(text);
  const js::Value& session = js::Get(reply, "session");
  const js::Value& apps = js::Get(reply, "apps");
  if (session.IsString() && apps.IsArray() && !apps.AsArray().empty()) {
    bool strings = true;
    for (const js::Value& app : apps.AsArray()) {
      if (!app.IsString()) strings = false;
    }
    if (strings) RouteApps(apps.AsArray(), session.AsString());
  }
  const js::Value& label = js::Get(reply, "label");
  if (session.IsString()) {
    bool copies = false;
    for (const Session& s : Session::Copies()) {
      if (s.id == session.AsString()) copies = true;
    }
    if (copies) {
      static const std::regex kStacked(R"(\(\d+\)$)");
      const bool stacked =
          label.IsString() && std::regex_search(label.AsString(), kStacked);
      deps().toast(
          js::NewObject(
              "text", std::string(stacked ? "Added" : "Copied") + ": " + shown),
          4.0);
    } else {
      const std::string name =
          label.IsString() ? label.AsString() : session.AsString();
      deps().toast(js::NewObject("text", "→ " + name + ": " + shown), 4.0);
    }
    return;
  }
  deps().copy(text);
  deps().toast(js::NewObject("text", "Copied (no agent session): " + shown),
               4.0);
}

int Narration::PracticeSpent() {
  const js::Value v = platform::DefaultsGet("practice_narrations");
  return v.IsNumber() ? static_cast<int>(v.AsNumber()) : 0;
}

void Narration::SpendPractice() {
  platform::DefaultsSet("practice_narrations",
                        static_cast<double>(PracticeSpent() + 1));
}

}  // namespace kst::mac
