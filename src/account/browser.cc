#include "account/browser.h"

#include <thread>

#include "base/subprocess.h"
#include "http/url.h"

namespace kst::account {
namespace {

#ifdef __APPLE__
constexpr const char* kOpener = "/usr/bin/open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

}  // namespace

bool OpenBrowser(std::string_view url) {
  // ParseUrl takes only absolute http and https addresses with a host.
  if (!http::ParseUrl(url)) return false;
  ProcessOptions options;
  options.argv = {kOpener, std::string(url)};
  options.group = ProcessOptions::Group::kNewSession;
  options.in = Stdio::Null();
  options.out = Stdio::Null();
  options.err = Stdio::Null();
  Result<Subprocess> opener = Subprocess::Start(options);
  if (!opener) return true;
  // Reaped beside us, so that a long-lived caller (the hub) leaves no
  // zombie behind; the opener itself runs on when this process ends.
  std::thread([child = std::move(*opener)]() mutable {
    child.Wait();
  }).detach();
  return true;
}

}  // namespace kst::account
