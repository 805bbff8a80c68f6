// The update framework on a machine without it: the feed is a local JSON
// file naming the newest version, {"version", "display_version"?,
// "needs_user"?}. Nothing is ever downloaded or run: "installing" prints an
// effect. A feed that is not a local file is refused as unreadable.
#include "mac/platform/updates.h"

#include <charconv>
#include <vector>

#include "base/file.h"
#include "js/json.h"
#include "mac/platform/bundle.h"
#include "mac/platform/dispatch.h"
#include "mac/platform/headless/driver.h"

namespace kst::mac::platform {
namespace {

void Effect(js::Object effect) { headless::Driver::Shared().Emit(effect); }

// Dotted versions compared part by part as numbers ("1.10" > "1.9"); a part
// that is not a number counts as 0.
bool Newer(const std::string& a, const std::string& b) {
  // from_chars reads the leading digits and leaves n at 0 when there are none, so 3b counts as 3
  // and beta as 0.
  auto parts = [](const std::string& v) {
    std::vector<uint64_t> out;
    size_t start = 0;
    while (start <= v.size()) {
      size_t dot = v.find('.', start);
      if (dot == std::string::npos) dot = v.size();
      uint64_t n = 0;
      std::from_chars(v.data() + start, v.data() + dot, n);
      out.push_back(n);
      start = dot + 1;
    }
    return out;
  };
  std::vector<uint64_t> pa = parts(a), pb = parts(b);
  // Pads the shorter list with zeros so that 1.2 and 1.2.0 are equal. Without this the longer one
  // would count as newer, as a vector that is a prefix of another compares less.
  pa.resize(std::max(pa.size(), pb.size()));
  pb.resize(pa.size());
  return pa > pb;
}

class HeadlessController : public UpdateController {
 public:
  explicit HeadlessController(UpdateDelegate* delegate) : delegate_(delegate) {}
  // Queued checks share this flag and test it before they touch the controller, so it must outlive
  // the object. It is a plain bool without a lock, so the controller has to be destroyed on the
  // thread that runs the main queue.
  ~HeadlessController() override { *alive_ = false; }

  std::optional<std::string> Start() override {
    started_ = true;
    return std::nullopt;
  }
  std::optional<std::string> FeedURL() override {
    // The delegate's feed takes precedence over the one in Info.plist.
    if (auto feed = delegate_->FeedURLString()) return feed;
    return InfoString("KestrineUpdateFeedURL");
  }
  bool ChecksAutomatically() override {
    return InfoBool("KestrineUpdateChecksDaily").value_or(true);
  }
  bool DownloadsAutomatically() override {
    return InfoBool("KestrineUpdateDownloads").value_or(true);
  }
  void CheckInBackground() override {
    OnMain([this, alive = alive_] {
      if (*alive) Check(false);
    });
  }
  void CheckForUpdates() override {
    // Emitted at once, so it comes before any effect of the check queued below.
    Effect(js::NewObject("effect", "updateCheck"));
    OnMain([this, alive = alive_] {
      if (*alive) Check(true);
    });
  }

 private:
  // Runs one whole check. Each outcome short of a newer version goes to the delegate through
  // Aborted; a newer one is announced by FoundValidUpdate and then either shown or taken as
  // downloaded. `user` says that the user asked for the check.
  void Check(bool user) {
    auto fail = [&](int64_t code, std::string why) {
      delegate_->Aborted({kUpdateErrorDomain, code, std::move(why)});
    };
    std::optional<std::string> url = FeedURL();
    if (!url) return fail(2001, "No update feed is set.");
    std::string path = *url;
    if (path.starts_with("file://")) path = path.substr(7);
    if (!path.starts_with("/")) {
      return fail(2002, "The update feed isn't a local file: " + *url);
    }
    auto text = ReadFile(path);
    js::Object feed;
    if (text) {
      if (auto parsed = js::ParseObject(*text)) feed = std::move(*parsed);
    }
    const js::Value& version = feed.Get("version");
    if (!version.IsString()) {
      return fail(2003, "The update feed couldn't be read: " + path);
    }
    // Without a version of its own the app counts as 0, so 0.1 is already newer.
    const std::string own = InfoString("CFBundleVersion").value_or("0");
    if (!Newer(version.AsString(), own)) {
      // Only a check the user asked for shows a window; the delegate hears of the result either
      // way.
      if (user)
        Effect(js::NewObject("effect", "updateWindow", "upToDate", true));
      return fail(kNoUpdateFound, "You're up to date!");
    }
    // The version serves as the display version unless the feed gives one as a string.
    AppUpdate update{version.AsString(), version.AsString()};
    if (const js::Value& shown = feed.Get("display_version");
        shown.IsString()) {
      update.display_version = shown.AsString();
    }
    delegate_->FoundValidUpdate(update);
    const js::Value& needs_user = feed.Get("needs_user");
    // Any one of the three reasons is enough to show the update, and the check then ends without
    // DownloadedUpdate.
    if (user || (needs_user.IsBool() && needs_user.AsBool()) ||
        !DownloadsAutomatically()) {
      delegate_->WillShowUpdate(update, user);
      Effect(js::NewObject("effect", "updateWindow", "version",
                           update.display_version));
      return;
    }
    delegate_->DownloadedUpdate(update);
    const std::string shown = update.display_version;
    // The callback captures a copy of the version and not the controller, so it doesn't depend on
    // the controller's lifetime. When the delegate answers false, the install is left for quitting
    // and reported as such.
    if (!delegate_->WillInstallOnQuit(update, [shown] {
          Effect(js::NewObject("effect", "updateInstall", "version", shown));
        })) {
      Effect(js::NewObject("effect", "updateInstallOnQuit", "version", shown));
    }
  }

  // Not owned: it must stay valid as long as a check can run.
  UpdateDelegate* delegate_;
  bool started_ = false;
  // Checks queued on the main queue run only while the controller lives.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::string UpdateFrameworkName() { return "the updater"; }

std::unique_ptr<UpdateController> MakeUpdateController(
    UpdateDelegate* delegate) {
  return std::make_unique<HeadlessController>(delegate);
}

void ActivateApp() { Effect(js::NewObject("effect", "activate")); }

void ShowAlert(const std::string& message, const std::string& informative) {
  Effect(js::NewObject("effect", "alert", "message", message, "informative",
                       informative));
}

}  // namespace kst::mac::platform
