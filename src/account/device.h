// Device-code sign-in: the program asks the accounts server for a one-time
// code, the user confirms it in any browser, and the program polls until
// the server hands the key over. `kst login` and the hub's sign-in for the
// browser extension use it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "js/value.h"
#include "task/one_shot.h"

namespace kst::account {

// The server's answer to the start of a device-code sign-in.
struct Device {
  std::string user_code;         // what the user confirms in the browser
  std::string verification_url;  // where the user enters it
  std::string verification_url_complete;  // with the code filled in; may be ""
  std::string device_code;                // the handle polled with; never shown
  double interval = 0;                    // seconds between polls; 0: 5 s
  double expires_in = 0;  // seconds the code stays valid; 0: 900 s
  // The base address the sign-in was started at; every poll goes there.
  std::string base;

  // {user_code, verification_url, verification_url_complete, device_code,
  // interval, expires_in}: the members as the bridge shows them (no base).
  js::Object ToObject() const;
  // The page to send the user to: the complete one when there is one.
  const std::string& Link() const {
    return verification_url_complete.empty() ? verification_url
                                             : verification_url_complete;
  }
};

// What the server hands over at the end of a sign-in.
struct Token {
  std::string key = {};  // the account key
  // The user, as the server names them.
  std::string name = {};
  std::string email = {};
  std::string provider = {};  // "github", "google", ...

  // Reads {key, user: {name, email, provider}}; members that are missing
  // or not strings read as "".
  static Token FromValue(const js::Value& v);
};

// The time and the waits of a device-code poll, so that tests can run one
// without sleeping.
class PollClock {
 public:
  virtual ~PollClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  // Waits `d`, ending early when `cancel` (null: none) fires; true when it
  // fired. Blocks.
  virtual bool Wait(std::chrono::milliseconds d,
                    const task::OneShot* cancel) = 0;
};

// The system's steady clock and real waits.
PollClock& SystemPollClock();

// Starts a device-code sign-in at `server` (every trailing "/" removed;
// empty: AccountsURL()) for the client named `client` (empty: "kst on "
// and this computer's short host name), cut to 80 UTF-16 units. The
// request carries the counted attribution code when there is one. Fails
// with the accounts client's errors. Blocks up to 15 s.
Result<Device> DeviceStart(std::string_view server, std::string_view client);

// Polls until the user confirms the code (the token), denies it ("the
// sign-in was denied in the browser", code "access_denied"), the code
// expires ("the code expired before it was confirmed; run `kst login`
// again", code "expired"), `cancel` fires ("sign-in cancelled", code
// "cancelled"), or the server answers with another error (its message and
// code). Waits one interval before each poll (never less than a second);
// network failures and "authorization_pending" poll again, "slow_down"
// lengthens the wait. `cancel` may be null and must outlive the call.
// Blocks for up to the code's lifetime.
Result<Token> DevicePoll(const Device& device, const task::OneShot* cancel,
                         PollClock& clock = SystemPollClock());

}  // namespace kst::account
