#include "mac/app/shell/signin_callback.h"

#include "mac/app/pages/setup_window.h"
#include "mac/app/picking/overlay.h"
#include "mac/app/shell/log.h"
#include "mac/app/shell/url_text.h"

namespace kst::mac {

std::optional<SignInLink> ParseSignInLink(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(0, colon) != "kestrine") {
    return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;  // no host at all
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  authority = authority.substr(0, authority.find(':'));
  if (PercentDecoded(authority) != "signin") return std::nullopt;

  SignInLink link;
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    query = query.substr(0, query.find('#'));
  }
  bool have_code = false, have_state = false;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view()
                                          : query.substr(amp + 1);
    const size_t eq = item.find('=');
    const std::string name = PercentDecoded(item.substr(0, eq));
    // An item without "=" has no value, which reads as "".
    const std::string value = eq == std::string_view::npos
                                  ? std::string()
                                  : PercentDecoded(item.substr(eq + 1));
    if (name == "code" && !have_code) {
      link.code = value;
      have_code = true;
    } else if (name == "state" && !have_state) {
      link.state = value;
      have_state = true;
    }
  }
  return link;
}

SignInCallback& SignInCallback::Shared() {
  static SignInCallback* callback = [] {
    Deps deps;
    deps.request = [](const std::string& op, const js::Object& params,
                      Hub::Completion done) {
      Hub::Shared().Request(op, params, std::move(done));
    };
    deps.toast = [](const js::Object& spec) {
      Overlay::Shared().Toast(spec, std::nullopt, std::nullopt);
    };
    deps.log = [](std::string_view line) { Log(line); };
    deps.setup_visible = [] { return SetupWindow::Shared().visible(); };
    deps.setup_show = [] { SetupWindow::Shared().Show(); };
    return new SignInCallback(std::move(deps));  // lives as long as the app
  }();
  return *callback;
}

SignInCallback::SignInCallback(Deps deps) : deps_(std::move(deps)) {}

void SignInCallback::Open(const std::vector<std::string>& urls) {
  for (const std::string& url : urls) {
    std::optional<SignInLink> link = ParseSignInLink(url);
    if (!link) continue;
    deps_.request(
        "login_finish", js::NewObject("code", link->code, "state", link->state),
        [this](Result<js::Value> reply) {
          if (!reply) {
            const std::string& why = reply.error().message();
            if (deps_.log) deps_.log("sign-in: " + why);
            if (deps_.toast) {
              deps_.toast(js::NewObject("error", "Couldn't sign in: " + why));
            }
            return;
          }
          if (deps_.setup_visible && deps_.setup_visible()) {
            if (deps_.setup_show) deps_.setup_show();
          } else if (deps_.drawer_show) {
            deps_.drawer_show(
                js::NewObject("type", "module_open", "tab", "settings"));
          }
          if (deps_.toast)
            deps_.toast(js::NewObject("text", "Signed in to Kestrine"));
        });
  }
}

}  // namespace kst::mac
