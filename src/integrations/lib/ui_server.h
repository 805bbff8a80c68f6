// The view-tree server on Android devices: kestrine-ui.jar pushed to a
// device and kept running there under `adb shell` and app_process, one per
// device serial, answering "dump" lines with the view tree far faster than
// uiautomator. Servers idle out after 20 s unused; a server that failed to
// start or ended bars new starts on its device for 30 s. Nothing here is
// shown to the user: a failure only sends the caller to uiautomator.
// Thread-safe; the server lock is never held while waiting on a device.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kst::integrations::lib {

// Where the jar lives on the device, and how it is started there.
inline constexpr std::string_view kDeviceJar =
    "/data/local/tmp/kestrine-ui.jar";
inline constexpr std::string_view kLaunchLine =
    "CLASSPATH=/data/local/tmp/kestrine-ui.jar:/system/framework/"
    "uiautomator.jar exec app_process / dev.qorbit.ui.UiServer";

// One view-tree dump from the device's server, starting the server (and
// pushing the jar) when it does not run. None when KESTRINE_ANDROID_SERVER
// is "0", the server cannot start or failed less than 30 s ago, a request
// fails or times out, the device answers with an error, or two answers in
// a row hold no node. Blocks up to the start (4 s) and two requests of
// `timeout` each.
std::optional<std::string> ServerDump(const std::string& adb,
                                      const std::string& serial,
                                      std::chrono::milliseconds timeout);

// Whether the server of `serial` has started and not failed or ended.
bool ServerUp(std::string_view serial);

// Tells every server to quit, kills its adb process and forgets it; the
// next ServerDump starts afresh. Never blocks on a device.
void StopServers();

// Puts the jar on the device unless the copy there has its digest. False
// when it is not there and cannot be pushed. Blocks up to 6.5 s.
bool EnsureJar(const std::string& adb, std::string_view serial);

// The lowercase hexadecimal MD5 of the jar's bytes.
const std::string& JarDigest();

// The waits of the servers' lives; tests shorten them.
struct ServerTimings {
  std::chrono::milliseconds start{4000};   // for "ready"
  std::chrono::milliseconds retry{30000};  // no new start after a failure
  std::chrono::milliseconds idle{20000};   // unused this long: stopped
  std::chrono::milliseconds tick{5000};    // how often idleness is checked
};
void SetServerTimings(const ServerTimings& timings);

}  // namespace kst::integrations::lib
