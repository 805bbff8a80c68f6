/*
 * Carries out the login, logout, whoami and account commands: it calls the account library and
 * puts the answers into lines for the terminal, or JSON for whoami. The functions at the end
 * unpack the command line's options and pass them to ones that take plain arguments. Keys are
 * fetched and changed through the library, and no state is kept here between calls. Login and
 * Account pass the library's errors up to the caller, whereas Whoami shows a failed server check
 * as part of its answer.
 */
#include "cli/account_cmds.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "account/browser.h"
#include "account/client.h"
#include "account/device.h"
#include "account/key.h"
#include "account/refresh.h"
#include "account/signout.h"
#include "account/web_link.h"
#include "base/coded.h"
#include "base/env.h"
#include "base/time_stamp.h"
#include "cli/terminal_text.h"
#include "clierr/clierr.h"
#include "js/json.h"

namespace kst::cli {
namespace {

// Whether a link is to be opened rather than printed.
bool BrowserWanted(bool no_browser) {
  if (no_browser) return false;
  // Whatever text the variable holds turns the browser off, even "0".
  return GetEnvText("KESTRINE_NO_BROWSER").empty();
}

// A provider not known here is shown as the server spelled it.
std::string ProviderName(const std::string& provider) {
  if (provider == "github") return "GitHub";
  if (provider == "google") return "Google";
  return provider;
}

// The UTC calendar date of `seconds` since the Unix epoch.
std::string Date(double seconds) { return IsoTime(seconds).substr(0, 10); }

// Lets a path be appended with exactly one slash between, however many the address ended in.
std::string WithoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// "account:" line of whoami: from the server's account object, or from the
// key's claims without one.
std::string AccountLine(const js::Value& me, const account::KeyInfo& info) {
  // `me` is null when the server could not be asked or did not answer with an object; the key's
  // own email, or else its subject, then has to do.
  if (!me.IsObject()) return info.email.empty() ? info.sub : info.email;
  const js::Value& name = js::Get(me, "name");
  const js::Value& email = js::Get(me, "email");
  const js::Value& id = js::Get(me, "id");
  std::string line = js::Str(js::Truthy(name)    ? name
                             : js::Truthy(email) ? email
                                                 : id);
  // The email goes in angle brackets only beside a name; without one it is already the start of
  // the line and would be shown twice.
  if (js::Truthy(email) && js::Truthy(name))
    line += " <" + js::Str(email) + ">";
  return line + " (" + ProviderName(js::Str(js::Get(me, "provider"))) + ")";
}

}  // namespace

// Takes the first of name, email and `sub` that is there. Unlike AccountLine, it leaves the
// provider out when there is none.
std::string SignedInAs(const account::Token& token, const std::string& sub) {
  std::string shown = !token.name.empty()    ? token.name
                      : !token.email.empty() ? token.email
                                             : sub;
  if (!token.name.empty() && !token.email.empty()) {
    shown += " <" + token.email + ">";
  }
  if (!token.provider.empty()) shown += " via " + ProviderName(token.provider);
  return shown;
}

std::string IsoTime(double seconds) {
  const std::chrono::milliseconds ms(
      static_cast<int64_t>(std::trunc(seconds * 1000)));
  return TimeStamp(std::chrono::system_clock::time_point(ms));
}

Status Login(const std::string& server, bool no_browser) {
  Result<account::Device> device = account::DeviceStart(server, "");
  if (!device) return std::unexpected(std::move(device.error()));
  // The code, the address and the user's names are the accounts server's
  // words. Each line is flushed: the wait is long, and what was said must
  // be seen now.
  PrintLine(stdout, "First copy your one-time code: " + device->user_code);
  const std::string& link = device->Link();
  // OpenBrowser is tried only when wanted, and if it fails the link is printed for the user to
  // open, so the sign-in can go on either way.
  if (BrowserWanted(no_browser) && account::OpenBrowser(link)) {
    PrintLine(
        stdout,
        fmt::format("Opened {} in your browser to sign in and confirm it.",
                    link));
  } else {
    PrintLine(stdout,
              fmt::format("Open {} in your browser to sign in and confirm it.",
                          link));
  }
  PrintLine(stdout, "Waiting for confirmation… (Ctrl-C to cancel)");

  Result<account::Token> token = account::DevicePoll(*device, nullptr);
  if (!token) return std::unexpected(std::move(token.error()));
  // Success is reported only after the key has been adopted; if that fails, the user sees the
  // error and no "Signed in" line.
  Result<account::KeyInfo> info = account::AdoptLogin(token->key);
  if (!info) return std::unexpected(std::move(info.error()));

  const std::string lines[] = {
      "", fmt::format("Signed in as {}.", SignedInAs(*token, info->sub))};
  PrintLines(stdout, lines);
  return {};
}

// Succeeds in every case: having no key to remove is no error, and a server that was not reached
// changes only the wording.
Status Logout() {
  const std::optional<account::SignedOut> out = account::SignOut();
  if (!out) {
    PrintLine(stdout, "Not signed in.");
    return {};
  }
  // The address is the key's, which the accounts server wrote.
  const std::string lines[] = {
      fmt::format("Signed out{}.",
                  out->email.empty() ? "" : " of " + out->email),
      fmt::format(
          "The key is deleted from this computer{}. Your other computers stay "
          "signed in; to sign them out too, use \"Sign out everywhere\" on "
          "your account page (kst account).",
          out->revoked ? " and signed out on the server"
                       : " (the server couldn't be reached; the key can't be "
                         "refreshed once it's gone)")};
  PrintLines(stdout, lines);
  return {};
}

Status Whoami(bool json) {
  std::optional<account::Key> key = account::AccountKey(account::NowMs());
  if (!key) {
    // Scripts get an object to parse even when signed out, besides the failing status returned
    // below.
    if (json) {
      PrintJson(stdout, js::NewObject("signedIn", false), "  ");
    } else {
      PrintLine(stdout, "Not signed in. Run `kst login`.");
    }
    return Fail(clierr::Failed());
  }
  account::RefreshKey(/*force=*/false, account::NowMs());
  // The refresh may have put a new key in place, so the key is read again. Should that find none,
  // the one read first is still shown.
  if (std::optional<account::Key> now = account::AccountKey(account::NowMs())) {
    key = std::move(now);
  }
  // Refers into `key`, so `key` must not be assigned again from here on.
  const account::KeyInfo& info = key->info;

  js::Value me = js::null;
  std::string check_error;
  // Asks the server that issued the key, as named in its claims, and waits 15 seconds at most.
  Result<js::Value> answer =
      account::Call("GET", WithoutTrailingSlashes(info.iss) + "/v1/me",
                    key->key, js::Value(), std::chrono::seconds(15));
  if (!answer) {
    check_error = answer.error().message();
  } else if (answer->IsObject()) {
    // An answer that is not an object leaves `me` null without setting an error.
    me = *answer;
  }

  if (json) {
    const js::Object out = js::NewObject(
        "signedIn", true, "server", info.iss, "account", me, "key",
        js::NewObject(
            "sub", info.sub, "email", info.email, "expiresAt",
            info.exp ? js::Value(IsoTime(*info.exp)) : js::Value(js::null),
            "valid", info.ok),
        "error",
        check_error.empty() ? js::Value(js::null) : js::Value(check_error));
    // A failed check does not fail the command: "account" is null, "error" says why, and the key's
    // claims are still given.
    PrintJson(stdout, out, "  ");
    return {};
  }
  // The account, the key's claims and the error are the server's words.
  std::vector<std::string> lines = {"account:   " + AccountLine(me, info)};
  if (info.expired) {
    // The date is taken without a test of its own, so this relies on `expired` being set only for
    // a key that has an expiry.
    lines.push_back("key:       expired on " + Date(*info.exp));
  } else if (info.exp) {
    lines.push_back("key:       valid until " + Date(*info.exp) +
                    ", refreshed automatically");
  } else {
    lines.emplace_back("key:       valid, without an expiry");
  }
  lines.push_back("server:    " + info.iss);
  if (!check_error.empty()) {
    lines.emplace_back();
    lines.push_back("(couldn't check with the server: " + check_error + ")");
  }
  PrintLines(stdout, lines);
  return {};
}

Status Account(const std::vector<std::string>& args, bool no_browser) {
  // An empty first argument counts as no argument.
  if (!args.empty() && !args[0].empty()) {
    return Fail(clierr::Plain("usage: kst account"));
  }
  Result<std::string> link = account::WebLink("/account");
  if (!link) {
    const Coded* coded = CodeOf(link.error());
    // Only this code gets the hint to log in; an error with another code, or with none (`coded` is
    // then null), is passed on unchanged.
    if (coded != nullptr && coded->code == "signed_out") {
      return Fail(clierr::Plain("Not signed in. Run `kst login` first."));
    }
    return std::unexpected(std::move(link.error()));
  }
  if (BrowserWanted(no_browser) && account::OpenBrowser(*link)) {
    PrintLine(stdout, "Opened your account page in the browser.");
  } else {
    // The link is shown only when no browser was opened; as it works once, one already opened
    // would be of no use here.
    PrintLine(stdout, "Open this within a minute (it works once): " + *link);
  }
  return {};
}

Status LoginCmd(const Opts& o) {
  // Without --server an empty string is handed on to DeviceStart.
  return Login(o.Value("--server").value_or(""), o.Has("--no-browser"));
}
Status LogoutCmd(const Opts&) { return Logout(); }
Status WhoamiCmd(const Opts& o) { return Whoami(o.Has("--json")); }
Status AccountCmd(const Opts& o) {
  // The arguments go along so that Account can answer unexpected ones with its usage line.
  return Account(o.args, o.Has("--no-browser"));
}

}  // namespace kst::cli
