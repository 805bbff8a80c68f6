// Which Flutter debug sessions could own a pick, found from the Mac's
// processes: the `flutter run` processes (one per developer session, each
// started in its project folder) and the Dart development services (DDS)
// that flutter starts beside each app, whose command lines name the app's
// VM service, its device and its identifier. They are narrowed to the
// picked device, given their project and (Android) application id, and
// their VM-service address is followed to the development service's own.
//
// The caches here and those of the Flutter reader (flutter.h) share one
// lock, taken only around a single map access, never across a tool or a
// socket. All functions are safe to call from several threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bridge/decode.h"
#include "integrations/app.h"
#include "integrations/lib/proc.h"
#include "integrations/target.h"

namespace kst::integrations {

// A macOS build's project folder and its mode in lower case.
struct FlutterBuild {
  std::string project;
  std::string mode;
  static auto Fields() {
    return std::tuple{bridge::Field("project", &FlutterBuild::project),
                      bridge::Field("mode", &FlutterBuild::mode)};
  }
};

// One development-service process.
struct DDS {
  long long pid = 0;
  std::string vm_service;             // as its command line writes it
  std::optional<std::string> device;  // the device's name
  std::optional<std::string> app;     // a bundle id or Android package
  static auto Fields() {
    return std::tuple{bridge::Field("pid", &DDS::pid),
                      bridge::Field("vmService", &DDS::vm_service),
                      bridge::Field("device", &DDS::device),
                      bridge::Field("app", &DDS::app)};
  }
};

// A development service that may own the pick.
struct FlutterCandidate {
  DDS dds;
  std::string project;  // empty when unknown
  std::string app_id;   // Android only; empty when unknown
};

// What discovery reaches outside the code; tests replace parts of it.
struct FlutterEnv {
  using Clock = std::chrono::steady_clock;
  // Every running process (lib::ProcessList).
  std::function<std::vector<lib::Proc>()> process_list;
  // A process's working folder (lib::CwdOf).
  std::function<std::string(long long pid)> cwd_of;
  // The output of `adb forward --list`; none without adb or on failure.
  std::function<std::optional<std::string>()> forward_list;
  std::function<Clock::time_point()> now;

  static FlutterEnv Real();
};

std::optional<FlutterBuild> ParseFlutterBuild(std::string_view exe);
std::vector<lib::Proc> FlutterRuns(const std::vector<lib::Proc>& procs);
std::vector<DDS> DDSProcesses(const std::vector<lib::Proc>& procs);

// The development service of the picked app's kind of device (an Android
// emulator, the iOS Simulator, else the Mac); on the Mac one that names
// the app itself wins.
std::optional<DDS> ChooseDDS(const std::vector<DDS>& list, const App& app);

// The answer to a plain GET of a VM-service address (3 s, no redirect
// followed): ok false when none came.
struct Redirect {
  int status = 0;
  std::string location;
  bool ok = false;
};
Redirect VmServiceRedirect(std::string_view address);

// The development service's http address named by the `uri` parameter of
// a redirect location; empty when it names none.
std::string DDSFromRedirect(std::string_view location);

// The address to talk to for a VM service: its development service's when
// it redirects, itself when it answers 200, else empty.
std::string DdsURI(std::string_view address);

// DdsURI kept: an address found for the life of the process, none found
// for 10 s.
std::string CachedDDS(std::string_view address, const FlutterEnv& env);

// The `name` in a project's pubspec.yaml; empty when there is none.
std::string PackageName(std::string_view folder);

// The Android application id in a project's Gradle build; empty when
// none is written there.
std::string AndroidAppID(std::string_view folder);

// The project folder of a development service: the `flutter run` folder
// whose package is the app the service names, else the only one.
std::string ProjectOf(const DDS& dds, const std::vector<lib::Proc>& procs,
                      const FlutterEnv& env);

// The lines of `adb forward --list` output: local port → device serial.
std::map<int, std::string> ParseForwards(std::string_view text);

// The adb port forwards, read at most every 3 s (one reader at a time).
std::map<int, std::string> Forwards(const FlutterEnv& env);

// The port of an address; 0 when it names none or does not parse.
int PortOf(std::string_view address);

// The development services that may own a pick at `target` in `app`, in
// process-list order.
std::vector<FlutterCandidate> CandidatesFor(const App& app,
                                            const Target& target,
                                            const FlutterEnv& env);

// Forgets every Flutter cache (this file's and the reader's), for tests.
void ForgetFlutterCachesForTest();

}  // namespace kst::integrations
