/*
 * Answers the requests that sign this computer in and out, read the account, and edit the saved
 * links and settings. The current sign-in is one shared record, hub.account.login: a start
 * replaces it, the device poll or the app's callback moves it from "pending" to "done" or "error",
 * and cancel and logout drop it. Network work runs inside hub.rt.Block or BlockErr, which give the
 * hub lock up, so hub state read before such a call may be out of date after it. Saved links are
 * changed by editing a copy of the list and writing it back.
 */
#include "hub/account/account_ops.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "account/browser.h"
#include "account/device.h"
#include "account/info.h"
#include "account/key.h"
#include "account/refresh.h"
#include "account/signout.h"
#include "account/web_link.h"
#include "base/limits.h"
#include "http/url.h"
#include "hub/account/saves.h"
#include "hub/account/settings.h"
#include "js/strings.h"
#include "share/link.h"

namespace kst::hub {
namespace {

constexpr double kCacheFor = 60'000;          // ms
constexpr double kAppSignInWindow = 600'000;  // ms
// In seconds, unlike the two above: Now() counts milliseconds, so OpLoginStart multiplies by 1000,
// and 900 becomes 900,000.
constexpr double kDefaultCodeLifetime = 900;  // s
constexpr auto kKeyRefreshEvery = std::chrono::hours(6);
constexpr const char* kDefaultClient = "kestrine in Chrome";
// Each link that saves_delete deletes on the share server may take this
// long; the deletes run side by side.
constexpr auto kDeleteLinkLimit = std::chrono::seconds(15);

// Strips every slash at the end, not just one: "/account//" gives "/account", and a lone "/" gives
// "".
std::string WithoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool HasDesktop(Hub& hub) REQUIRES(hub.mu(), hub_state) {
  for (const ConnRef& c : hub.conns) {
    if (c->role == "desktop") return true;
  }
  return false;
}

// Stops the device-code poll of `login`, if it has one still waiting.
void CancelPoll(const std::shared_ptr<Login>& login) {
  // An app sign-in has no cancel signal, so it passes through here untouched, as does a null
  // record.
  if (login && login->cancel) login->cancel->Fire();
}

// Signs in with the key the device-code poll gets, beside the hub, then
// reports back as a hub task, only while `login` is still the current
// sign-in. The key is stored before that check: a code the user confirmed
// signs this computer in even when its record was replaced meanwhile.
void StartPoll(Hub& hub, account::Device device, std::shared_ptr<Login> login)
    REQUIRES(hub.mu(), hub_state) {
  account::PollClock* clock = hub.options().poll_clock != nullptr
                                  ? hub.options().poll_clock
                                  : &account::SystemPollClock();
  // Copied out under the lock, so the thread can wait on the signal without reading the login
  // record, which the lock guards.
  std::shared_ptr<task::OneShot> cancel = login->cancel;
  Status started =
      hub.SpawnThread([&hub, device = std::move(device), login, cancel, clock] {
        // The inner lambda folds both steps into one result: a failed poll and a key that could
        // not be adopted end in the same error branch below.
        Result<account::KeyInfo> signed_in = [&]() -> Result<account::KeyInfo> {
          Result<account::Token> token =
              account::DevicePoll(device, cancel.get(), *clock);
          if (!token) return std::unexpected(std::move(token.error()));
          return account::AdoptLogin(token->key);
        }();
        // The task borrows this thread's locals by reference. Run returns as soon as a task gives
        // the lock up, so the task must not do that before its last use of them.
        hub.rt.Run([&] {
          hub.AssertHeld();
          // Compares the objects, not their contents: after a cancel the hub holds null, after a
          // newer start another record, and in both cases this poll must not touch the state or
          // tell the screens.
          if (hub.account.login != login) return;
          if (!signed_in) {
            login->state = "error";
            login->err = signed_in.error().message();
            TellAccount(hub);
            return;
          }
          login->state = "done";
          hub.Log("signed in", signed_in->sub);
          AccountChanged(hub);
        });
      });
  if (!started) {
    hub.Log("hub error", started.error().message());
    // Without this the record would stay "pending", and OpLoginStart would keep handing out a code
    // that no thread is polling for.
    login->state = "error";
    login->err = started.error().message();
  }
}

}  // namespace

Result<js::Value> OpAccount(Hub& hub, const ConnRef&, const js::Object& m) {
  const bool fresh = js::Truthy(m.Get("fresh"));
  const double now = Now();
  const std::optional<account::Key> key = account::AccountKey(now);
  // A key that is present but not usable, such as an expired one, still goes to SignedOutInfo, so
  // that the answer can report the expiry and the e-mail. A sign-in appears here only while
  // pending; a failed one shows as null and its error is left to login_status.
  if (!key || !key->info.ok) {
    const std::shared_ptr<Login>& login = hub.account.login;
    return js::Value(
        account::SignedOutInfo(key, login && login->state == "pending"
                                        ? js::Value(PublicLogin(login.get()))
                                        : js::Value(js::null)));
  }
  const std::optional<AccountCache>& cache = hub.account.cache;
  // The key is part of the match, so another account is asked for at once, even within the minute.
  // For the same key an answer 59,999 ms old is reused, one 60,000 ms old is not.
  if (!fresh && cache && cache->key == key->key &&
      now - cache->at < kCacheFor) {
    return js::Value(cache->value);
  }
  const std::string base = WithoutTrailingSlashes(key->info.iss);
  // A failing server is no error here: name and provider come out empty, and that answer is cached
  // like any other.
  const js::Object me =
      hub.rt.Block([&] { return account::GetMe(base, key->key); });
  js::Object info = account::SignedInInfo(key->info, me);
  // Stored under the key and time read before the wait. If the key changed meanwhile, the entry
  // does not match the new one, and a slow reply shortens the reuse instead of stretching it.
  hub.account.cache = AccountCache{.key = key->key, .at = now, .value = info};
  return js::Value(std::move(info));
}

Result<js::Value> OpLoginStart(Hub& hub, const ConnRef&, const js::Object& m) {
  const std::string provider = js::Str(m.Get("provider"));
  const bool known_provider = provider == "google" || provider == "github";
  // Naming a known provider already asks for the app's sign-in. An unknown name counts as none,
  // and `app` is compared with true itself, not tested for truthiness as `fresh` is.
  const bool app = known_provider || m.Get("app") == js::Value(true);

  if (app && HasDesktop(hub)) {
    CancelPoll(hub.account.login);
    Result<account::AppSignIn> sign_in =
        account::AppStart(known_provider ? provider : "");
    if (!sign_in) return std::unexpected(std::move(sign_in.error()));
    auto login = std::make_shared<Login>();
    login->state = "pending";
    // A filled `app` marks the kind of sign-in: OpLoginFinish insists on it, and the device-code
    // branch below will not hand such a record out as a waiting code. No cancel signal is made,
    // since nothing polls.
    login->app = *sign_in;
    login->expires_at = Now() + kAppSignInWindow;
    hub.account.login = login;
    js::Object answer = PublicLogin(login.get());
    // The caller opens the page, not the hub.
    answer.Set("url", sign_in->url);
    return js::Value(std::move(answer));
  }

  // A repeated start gets the same code, even if it names another client. A record that is done,
  // failed or lapsed, or that belongs to the app, falls through to a new code.
  if (const std::shared_ptr<Login>& current = hub.account.login;
      current && !current->app && current->state == "pending" &&
      Now() < current->expires_at) {
    return js::Value(PublicLogin(current.get()));
  }
  const js::Value& asked = m.Get("client");
  // A missing, empty or non-string name becomes the default, and a long one is cut: of 100 letters
  // the first 80 are sent.
  const std::string client =
      js::Slice(asked.IsString() && !asked.AsString().empty() ? asked.AsString()
                                                              : kDefaultClient,
                0, 80);
  Result<account::Device> device =
      hub.rt.BlockErr([&] { return account::DeviceStart("", client); });
  // Returns before hub.account.login is replaced, so after a refused start login_status still
  // shows the earlier record.
  if (!device) return std::unexpected(std::move(device.error()));

  // A lifetime of 0 taken literally would make the code lapse at once, and each further start
  // would ask for another.
  const double lifetime =
      device->expires_in == 0 ? kDefaultCodeLifetime : device->expires_in;
  auto login = std::make_shared<Login>();
  login->state = "pending";
  login->user_code = device->user_code;
  login->verification_url = device->Link();
  login->expires_at = Now() + lifetime * 1000;
  // Must be set before the record is published: opening the browser gives the lock up, and a
  // cancel arriving then needs a signal to fire. The poll started afterwards receives it already
  // fired.
  login->cancel = std::make_shared<task::OneShot>();
  hub.account.login = login;
  if (m.Get("open") == js::Value(true)) {
    // Copied because OpenBrowser runs while the lock that guards the record is free.
    const std::string url = login->verification_url;
    hub.rt.Block([&] { account::OpenBrowser(url); });
  }
  StartPoll(hub, std::move(*device), login);
  // The poll may have failed to start: answer the record as it stands.
  return js::Value(PublicLogin(login.get()));
}

Result<js::Value> OpLoginStatus(Hub& hub, const ConnRef&, const js::Object&) {
  // With no sign-in the pointer is null, which PublicLogin answers as {state: "none"}.
  return js::Value(PublicLogin(hub.account.login.get()));
}

Result<js::Value> OpLoginFinish(Hub& hub, const ConnRef&, const js::Object& m) {
  // A copy of the pointer, not a reference: it keeps the record alive through the exchange, when a
  // cancel or a new start may replace the hub's own.
  const std::shared_ptr<Login> login = hub.account.login;
  if (!login || !login->app || login->state != "pending" ||
      Now() > login->expires_at) {
    return Fail("no sign-in is waiting; start it again from Kestrine");
  }
  const js::Value& state = m.Get("state");
  const js::Value& code = m.Get("code");
  // The state ties the callback to the sign-in this hub started; a code from another one could
  // sign the computer in to a different account. A mismatch leaves the record pending, so the
  // right link can still finish it.
  if (!state.IsString() || state.AsString() != login->app->state ||
      !code.IsString()) {
    return Fail("that sign-in link isn't the one Kestrine started");
  }
  const account::AppSignIn sign_in = *login->app;
  Result<account::KeyInfo> signed_in =
      hub.rt.BlockErr([&]() -> Result<account::KeyInfo> {
        Result<account::Token> token =
            account::AppFinish(sign_in, code.AsString());
        if (!token) return std::unexpected(std::move(token.error()));
        return account::AdoptLogin(token->key);
      });
  // The record read before the exchange is the one marked, even when a
  // cancel removed it meanwhile.
  if (!signed_in) {
    login->state = "error";
    login->err = signed_in.error().message();
    TellAccount(hub);
    return std::unexpected(std::move(signed_in.error()));
  }
  login->state = "done";
  hub.Log("signed in", signed_in->sub);
  AccountChanged(hub);
  // Answers what the hub holds now, not `login`: after a cancel during the exchange this is
  // {state: "none"}, although the key was stored.
  return js::Value(PublicLogin(hub.account.login.get()));
}

Result<js::Value> OpLoginCancel(Hub& hub, const ConnRef&, const js::Object&) {
  // Fired before the reset, because afterwards the hub has no way to reach the signal.
  CancelPoll(hub.account.login);
  hub.account.login.reset();
  return js::Value(js::NewObject("state", "none"));
}

Result<js::Value> OpLogout(Hub& hub, const ConnRef& c, const js::Object&) {
  if (c->id.empty()) {
    hub.Log("sign out asked by", c->role.empty() ? "?" : c->role);
  } else {
    hub.Log("sign out asked by", c->role.empty() ? "?" : c->role, c->id);
  }
  const std::optional<account::SignedOut> out =
      hub.rt.Block([] { return account::SignOut(); });
  // A sign-in still waiting must not sign this computer in again later.
  CancelPoll(hub.account.login);
  hub.account.login.reset();
  // Runs even when nobody was signed in, so the screens are told of that logout too.
  AccountChanged(hub);
  if (!out) return js::Value(js::NewObject("email", ""));
  return js::Value(out->ToObject());
}

Result<js::Value> OpWebLink(Hub& hub, const ConnRef&, const js::Object& m) {
  const js::Value& given_to = m.Get("to");
  const js::Value& given_url = m.Get("url");
  // A non-empty `to` wins; `url` is looked at only without one.
  std::string to = given_to.IsString() ? given_to.AsString() : std::string();
  if (to.empty() && given_url.IsString() && !given_url.AsString().empty()) {
    const Result<http::Url> url = http::ParseUrl(given_url.AsString());
    if (url && account::AccountsHost(given_url.AsString())) {
      // An address on the accounts host is reduced to the form of `to`: path "/account/" with
      // query "tab=keys" becomes "/account?tab=keys".
      to = WithoutTrailingSlashes(url->path);
      if (!url->query.empty()) to += "?" + url->query;
    }
  }
  // Not a plain prefix test, which would also accept "/accounting" or "/account/x".
  if (to == "/account" || to.starts_with("/account?")) {
    Result<std::string> link =
        hub.rt.BlockErr([&] { return account::WebLink(to); });
    if (!link) return std::unexpected(std::move(link.error()));
    return js::Value(js::NewObject("url", std::move(*link)));
  }
  return js::Value(
      js::NewObject("url", js::Truthy(given_url) ? given_url : js::Value("")));
}

void AccountChanged(Hub& hub) {
  // Has to be gone by the time a screen answers the push with an account request, or it could be
  // given the old account.
  hub.account.cache.reset();
  if (hub.relay) hub.relay->Refresh();
  TellAccount(hub);
}

void TellAccount(Hub& hub) {
  const js::Value push = js::NewObject("type", "account_changed");
  for (const ConnRef& c : hub.conns) {
    if (c->role == "browser") hub.Send(*c, push);
  }
  // A second pass keeps browsers ahead of desktops whatever order they connected in. Connections
  // of other roles get no push and have to ask.
  for (const ConnRef& c : hub.conns) {
    if (c->role == "desktop") hub.Send(*c, push);
  }
}

void RefreshAccountKey(Hub& hub) {
  const std::optional<account::Refresh> outcome = hub.rt.Block(
      [] { return account::RefreshKey(/*force=*/false, account::NowMs()); });
  if (!outcome) return;
  if (outcome->refreshed || outcome->signed_out) {
    AccountChanged(hub);
  } else if (!outcome->error.empty()) {
    // The signed-in state is unchanged, so nothing is pushed; the next periodic run tries again.
    hub.Log("key refresh", outcome->error);
  }
}

void StartKeyRefresh(Hub& hub) {
  auto run = [&hub] {
    // Clang's lock analysis does not carry a held lock into a lambda, so the lambda states it.
    hub.AssertHeld();
    RefreshAccountKey(hub);
  };
  // Queued, not called: this function is entered without the hub lock that RefreshAccountKey
  // requires.
  hub.rt.Later(run);
  hub.rt.Every(kKeyRefreshEvery, run);
}

// Unlike a cancel, this leaves the record in place and only ends the wait.
void EndSignIn(Hub& hub) { CancelPoll(hub.account.login); }

Result<js::Value> OpSavesList(Hub& hub, const ConnRef& c, const js::Object&) {
  return js::Value(js::NewObject("saves", SavesFor(*c, CurrentSaves(hub))));
}

Result<js::Value> OpSavesPut(Hub& hub, const ConnRef& c, const js::Object& m) {
  const js::Value& save = m.Get("save");
  const js::Value& id = js::Get(save, "id");
  if (!save.IsObject() || !id.IsString() || id.AsString().empty()) {
    return Fail("a save needs an id");
  }
  if (!UpsertSave(hub, save.AsObject(), c)) {
    return Failf("the save was not kept: the saved links keep at most {}",
                 BoundText(kSavesBytes));
  }
  return js::Value(true);
}

Result<js::Value> OpSavesRemove(Hub& hub, const ConnRef&, const js::Object& m) {
  const std::vector<std::string> ids = IdList(m.Get("ids"));
  js::Array list = CurrentSaves(hub);
  const size_t before = list.size();
  std::erase_if(list, [&](const js::Value& r) {
    return std::ranges::find(ids, js::Str(js::Get(r, "id"))) != ids.end();
  });
  const size_t removed = before - list.size();
  // Unknown ids cost no write. The count is of records, not ids: three ids of which one is unknown
  // take a list of 10 to 8 and answer 2.
  if (removed > 0) WriteSaves(hub, std::move(list), "", nullptr);
  return js::Value(js::NewObject("removed", removed));
}

Result<js::Value> OpSavesDelete(Hub& hub, const ConnRef&, const js::Object& m) {
  const std::vector<std::string> ids = IdList(m.Get("ids"));
  auto requested = [&](const js::Value& r) {
    return std::ranges::find(ids, js::Str(js::Get(r, "id"))) != ids.end();
  };
  // Only a published link with its token can be deleted on the server;
  // any other record is only forgotten.
  struct Link {
    // Copies, not references into the list, since the workers run while the lock is free and the
    // list may change.
    std::string id, view, api, token;
    // Written only by the link's own worker and read after the joins, so it needs no lock.
    Status outcome;
  };
  std::vector<Link> links;
  for (const js::Value& r : CurrentSaves(hub)) {
    if (!requested(r) || !js::Truthy(js::Get(r, "deleteToken")) ||
        js::Get(r, "status") != js::Value("done")) {
      continue;
    }
    links.push_back({js::Str(js::Get(r, "id")),
                     js::Str(js::Get(r, "viewUrl")),
                     js::Str(js::Get(r, "apiUrl")),
                     js::Str(js::Get(r, "deleteToken")),
                     {}});
  }
  if (!links.empty()) {
    hub.rt.Block([&] {
      std::vector<std::thread> workers;
      // Reserved up front so the vector need not grow while threads run: an exception leaving this
      // block with an unjoined thread would end the process.
      workers.reserve(links.size());
      for (Link& link : links) {
        // Holds a reference into `links`, which therefore must not grow from here on.
        auto remove = [&link] {
          link.outcome = share::DeleteLink(link.view, link.api, link.token,
                                           kDeleteLinkLimit);
        };
        try {
          workers.emplace_back(remove);
        } catch (const std::system_error&) {
          // No thread to be had: this one is deleted here, in turn.
          remove();
        }
      }
      // The workers write into this function's locals, so all must have ended before the block
      // returns.
      for (std::thread& w : workers) w.join();
    });
  }
  js::Array failed;
  std::set<std::string> failed_ids;
  for (const Link& link : links) {
    if (link.outcome) continue;
    failed.push_back(
        js::NewObject("id", link.id, "error", link.outcome.error().message()));
    // Kept by id, so if two records share one, a single failure keeps both.
    failed_ids.insert(link.id);
  }
  std::vector<std::string> deleted;
  for (const std::string& id : ids) {
    // Everything that did not fail counts as deleted, even an id no record has. With ids a, b and
    // c, where a's link fails, b has no token and c is unknown, deleted is [b, c] and failed names
    // a.
    if (!failed_ids.contains(id)) deleted.push_back(id);
  }
  // Other tasks may have changed the list while the lock was free.
  js::Array list = CurrentSaves(hub);
  const size_t before = list.size();
  std::erase_if(list, [&](const js::Value& r) {
    return std::ranges::find(deleted, js::Str(js::Get(r, "id"))) !=
           deleted.end();
  });
  if (list.size() != before) WriteSaves(hub, std::move(list), "", nullptr);
  return js::Value(js::NewObject("deleted", js::Value(std::move(deleted)),
                                 "failed", std::move(failed)));
}

Result<js::Value> OpSavesImport(Hub& hub, const ConnRef&, const js::Object& m) {
  js::Array list = CurrentSaves(hub);
  std::set<std::string> known;
  for (const js::Value& r : list) known.insert(js::Str(js::Get(r, "id")));
  size_t added = 0;
  for (const js::Value& r : m.Get("saves").AsArray()) {
    const js::Value& id = js::Get(r, "id");
    // A malformed record is skipped and does not fail the import.
    if (!r.IsObject() || !id.IsString()) continue;
    // Within one import the first record of an id wins.
    if (!known.insert(id.AsString()).second) continue;
    // A known id keeps its stored record unchanged, where OpSavesPut would merge. With a stored,
    // importing a, b, b, c adds b and c, so `added` is 2.
    list.push_back(r);
    ++added;
  }
  if (added > 0) {
    SortByNewest(list);
    WriteSaves(hub, std::move(list), "", nullptr);
  }
  // The list is read again because `list` has been moved from when anything was added.
  return js::Value(
      js::NewObject("count", CurrentSaves(hub).size(), "added", added));
}

Result<js::Value> OpSettingsGet(Hub& hub, const ConnRef&, const js::Object&) {
  return js::Value(ReadSettings(hub));
}

// The connection and the request are taken by value: a coroutine keeps its own copies across
// co_await, while references could outlive what they point to.
task::Co<Result<js::Value>> OpSettingsSet(Hub& hub, ConnRef, js::Object m) {
  Result<js::Object> settings =
      co_await SetSettings(hub, js::Obj(m.Get("patch")));
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  co_return js::Value(std::move(*settings));
}

Result<js::Value> OpModuleOpen(Hub& hub, const ConnRef&, const js::Object& m) {
  const js::Value& tab = m.Get("tab");
  const js::Value push =
      js::NewObject("type", "module_open", "tab",
                    js::Truthy(tab) ? tab : js::Value(js::null));
  bool opened = false;
  for (const ConnRef& c : hub.conns) {
    if (c->role != "desktop") continue;
    hub.Send(*c, push);
    // Means that a desktop connection was sent the push, not that the drawer is known to have
    // opened.
    opened = true;
  }
  return js::Value(js::NewObject("opened", opened));
}

}  // namespace kst::hub
