// A fake adb for the Android tests, chosen through KESTRINE_ADB: a bash
// script that logs every call and answers from scenario files in its own
// folder, one folder per device serial. "push" copies the file into the
// device's folder and "md5sum" of the jar sums that copy. The server's
// launch line, once the jar is there, runs the build's JVM translation of
// that jar's classes.dex (android/kestrine-ui-jvm.jar) over the test
// doubles, its screen the device's "ui" scenario file (see
// android/testing/kestrine/testing/FakeDevice.java); a device's own
// "server" script, when written, runs instead. Every other call is
// answered by Answer, Hang or Hold, and fails when none was given.
// While a fake lives, every adb time-out of the code under test is ten
// times what it names: on a loaded machine the script's start alone can
// outlast a real adb's limit (a test of a time-out sets 1 again).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "integrations/lib/run.h"
#include "testkit/testkit.h"

namespace kst::integrations::lib {

class FakeAdb {
 public:
  FakeAdb() {
    const std::string build = GetEnvText("KST_BINARY_DIR");
    const std::string classpath = build +
                                  "/android/kestrine-ui-jvm.jar:" + build +
                                  "/android/testing-classes";
    path_ = tmp_.Write("adb", R"sh(#!/bin/bash
dir=')sh" + tmp_.path() + R"sh('
printf '%s\n' "$*" >>"$dir/calls.log"
serial=none
if [ "$1" = "-s" ]; then serial="$2"; shift 2; fi
dev="$dir/devices/$serial"
case "$1" in
  push)
    [ -e "$dev/push-fails" ] && exit 1
    mkdir -p "$dev/files" && cp "$2" "$dev/files/${3##*/}" || exit 1
    exit 0 ;;
  shell)
    case "$2" in
      "md5sum /data/local/tmp/kestrine-ui.jar 2>/dev/null")
        [ -f "$dev/files/kestrine-ui.jar" ] || exit 1
        sum=$(md5sum <"$dev/files/kestrine-ui.jar") || exit 1
        echo "${sum%% *}  /data/local/tmp/kestrine-ui.jar"
        exit 0 ;;
      "CLASSPATH=/data/local/tmp/kestrine-ui.jar:"*)
        [ -f "$dev/files/kestrine-ui.jar" ] || exit 1
        [ -f "$dev/server" ] && exec sh "$dev/server"
        KESTRINE_FAKE_UI="$dev/ui" exec java -XX:TieredStopAtLevel=1 \
          -XX:+UseSerialGC -cp ')sh" +
                                  classpath + R"sh(' \
          dev.qorbit.ui.UiServer ;;
    esac ;;
esac
# Builtins only from here on: answers come fast however loaded the
# machine is.
all="$*"
key="${all//[^A-Za-z0-9._-]/_}"
if [ -f "$dev/$key.hold" ]; then
  read -r gate <"$dev/$key.hold"
  while [ ! -e "$gate" ]; do sleep 0.01; done
fi
[ -f "$dev/$key.hang" ] && exec sleep 600
[ -f "$dev/$key.out" ] || exit 1
IFS= read -r -d '' out <"$dev/$key.out"
printf '%s' "$out"
rc=0
[ -f "$dev/$key.rc" ] && read -r rc <"$dev/$key.rc"
exit "$rc"
)sh");
    chmod(path_.c_str(), 0755);
    ScaleRunTimeouts(10);
  }
  ~FakeAdb() { ScaleRunTimeouts(1); }
  FakeAdb(const FakeAdb&) = delete;
  FakeAdb& operator=(const FakeAdb&) = delete;

  // The fake's path, for KESTRINE_ADB or as the adb path itself.
  const std::string& path() const { return path_; }

  // `adb [-s serial] args...` prints `out` and exits with `rc`. An empty
  // serial is a call without -s.
  void Answer(const std::string& serial, const std::vector<std::string>& args,
              const std::string& out, int rc = 0) const {
    tmp_.Write(File(serial, args, ".out"), out);
    tmp_.Write(File(serial, args, ".rc"), std::to_string(rc));
  }
  // The call never ends by itself.
  void Hang(const std::string& serial,
            const std::vector<std::string>& args) const {
    tmp_.Write(File(serial, args, ".hang"), "");
  }
  // The call waits for the file `gate` before it answers.
  void Hold(const std::string& serial, const std::vector<std::string>& args,
            const std::string& gate) const {
    tmp_.Write(File(serial, args, ".hold"), gate);
  }
  // The device's screen, as FakeDevice reads it.
  void Ui(const std::string& serial, const std::string& scenario) const {
    std::filesystem::create_directories(tmp_.Sub("devices/" + serial));
    // Replaced whole: the device program may be reading it.
    EXPECT_TRUE(
        WriteFileAtomic(tmp_.Sub("devices/" + serial + "/ui"), scenario));
  }
  // A shell script that stands in for the device program.
  void Server(const std::string& serial, const std::string& script) const {
    tmp_.Write("devices/" + serial + "/server", script);
  }
  // Pushes to the device fail.
  void PushFails(const std::string& serial) const {
    tmp_.Write("devices/" + serial + "/push-fails", "");
  }
  // A file on the device (the jar is "kestrine-ui.jar").
  std::string DeviceFile(const std::string& serial,
                         const std::string& name) const {
    return tmp_.Sub("devices/" + serial + "/files/" + name);
  }
  // A path in the fake's folder, for gates and the like.
  std::string Sub(const std::string& name) const { return tmp_.Sub(name); }

  // Every call so far, its arguments joined by blanks.
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    const std::string text = ReadFile(tmp_.Sub("calls.log")).value_or("");
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    return lines;
  }
  // How many calls so far contain `part`.
  int Count(const std::string& part) const {
    int n = 0;
    for (const std::string& call : Calls()) {
      n += call.find(part) != std::string::npos;
    }
    return n;
  }

 private:
  std::string File(const std::string& serial,
                   const std::vector<std::string>& args,
                   const std::string& ext) const {
    std::string key;
    for (const std::string& a : args) key += (key.empty() ? "" : " ") + a;
    for (char& c : key) {
      const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                        c == '-';
      if (!keep) c = '_';
    }
    return "devices/" + (serial.empty() ? "none" : serial) + "/" + key + ext;
  }

  testkit::TempDir tmp_;
  std::string path_;
};

}  // namespace kst::integrations::lib
