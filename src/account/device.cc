#include "account/device.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "account/client.h"
#include "base/coded.h"
#include "js/strings.h"
#include "ref/events.h"

namespace kst::account {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kStartBound = seconds(15);
constexpr auto kPollBound = seconds(15);
constexpr auto kDefaultInterval = seconds(5);
constexpr double kDefaultLifetimeSeconds = 900;

std::string StringOf(const js::Value& v) {
  return v.IsString() ? v.AsString() : std::string();
}

double NumberOf(const js::Value& v) { return v.IsNumber() ? v.AsNumber() : 0; }

// "kst on " and this computer's host name up to its first dot.
std::string DefaultClient() {
  char name[256] = {};
  std::string host;
  if (gethostname(name, sizeof name - 1) == 0) host = name;
  return "kst on " + host.substr(0, host.find('.'));
}

// Whole seconds of a server's number, cut toward zero; kept within a range
// where the conversion is defined (a billion seconds is past any wait).
seconds WholeSeconds(double s) {
  return seconds(static_cast<int64_t>(std::clamp(std::trunc(s), -1e9, 1e9)));
}

class SystemClock final : public PollClock {
 public:
  std::chrono::steady_clock::time_point Now() override {
    return std::chrono::steady_clock::now();
  }
  bool Wait(milliseconds d, const task::OneShot* cancel) override {
    if (cancel == nullptr) {
      std::this_thread::sleep_for(d);
      return false;
    }
    return cancel->WaitUntil(std::chrono::steady_clock::now() + d);
  }
};

// The first wait between polls: 5 s when the server named none (or
// something that is not a number), else its whole seconds, at least one.
milliseconds FirstInterval(double interval) {
  if (!std::isfinite(interval) || interval == 0) return kDefaultInterval;
  return std::max(seconds(1), WholeSeconds(interval));
}

}  // namespace

js::Object Device::ToObject() const {
  return js::NewObject("user_code", user_code, "verification_url",
                       verification_url, "verification_url_complete",
                       verification_url_complete, "device_code", device_code,
                       "interval", interval, "expires_in", expires_in);
}

Token Token::FromValue(const js::Value& v) {
  const js::Value& user = js::Get(v, "user");
  return Token{.key = StringOf(js::Get(v, "key")),
               .name = StringOf(js::Get(user, "name")),
               .email = StringOf(js::Get(user, "email")),
               .provider = StringOf(js::Get(user, "provider"))};
}

PollClock& SystemPollClock() {
  static SystemClock* clock = new SystemClock;
  return *clock;
}

Result<Device> DeviceStart(std::string_view server, std::string_view client) {
  std::string base(server);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = AccountsURL();
  std::string name = client.empty() ? DefaultClient() : std::string(client);
  js::Object body = js::NewObject("client", js::Slice(name, 0, 80));
  if (std::string ref = ref::CountedCode(); !ref.empty()) {
    body.Set("ref", std::move(ref));
  }
  Result<js::Value> answer =
      Call("POST", base + "/v1/device", "", js::Value(body), kStartBound);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return Device{
      .user_code = StringOf(js::Get(*answer, "user_code")),
      .verification_url = StringOf(js::Get(*answer, "verification_url")),
      .verification_url_complete =
          StringOf(js::Get(*answer, "verification_url_complete")),
      .device_code = StringOf(js::Get(*answer, "device_code")),
      .interval = NumberOf(js::Get(*answer, "interval")),
      .expires_in = NumberOf(js::Get(*answer, "expires_in")),
      .base = std::move(base),
  };
}

Result<Token> DevicePoll(const Device& device, const task::OneShot* cancel,
                         PollClock& clock) {
  milliseconds every = FirstInterval(device.interval);
  const double lifetime =
      device.expires_in == 0 || !std::isfinite(device.expires_in)
          ? kDefaultLifetimeSeconds
          : device.expires_in;
  const auto deadline = clock.Now() + WholeSeconds(lifetime);
  const js::Value body = js::NewObject("device_code", device.device_code);
  for (;;) {
    if (clock.Wait(every, cancel)) {
      return Fail(CodedError("sign-in cancelled", "cancelled"));
    }
    if (clock.Now() > deadline) {
      return Fail(CodedError(
          "the code expired before it was confirmed; run `kst login` again",
          "expired"));
    }
    Result<js::Value> answer =
        Call("POST", device.base + "/v1/device/token", "", body, kPollBound);
    if (answer) return Token::FromValue(*answer);

    const Coded* coded = CodeOf(answer.error());
    const std::string code = coded != nullptr ? coded->code : std::string();
    if (code == "NETWORK" || code == "authorization_pending") continue;
    if (code == "slow_down") {
      milliseconds next = every + kDefaultInterval;
      if (coded->data) {
        const js::Value& asked = js::Get(*coded->data, "interval");
        if (asked.IsNumber() && std::isfinite(asked.AsNumber())) {
          next = std::max(next, milliseconds(WholeSeconds(asked.AsNumber())));
        }
      }
      every = next;
      continue;
    }
    if (code == "access_denied") {
      return Fail(
          CodedError("the sign-in was denied in the browser", "access_denied"));
    }
    return Fail(CodedError(answer.error().message(), code));
  }
}

}  // namespace kst::account
