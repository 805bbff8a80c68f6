// The process-wide caches of the Flutter discovery and reader, behind
// their one lock. Take the lock only around a single map access: never
// across a tool, a file read or a socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/file.h"
#include "integrations/lib/vmservice.h"
#include "task/mutex.h"

namespace kst::integrations {

// A VM-service session kept open across hovers, with its Flutter isolate.
struct FlutterSession {
  std::unique_ptr<lib::Session> session;
  lib::Isolate isolate;
};

struct FlutterCaches {
  using Clock = std::chrono::steady_clock;

  struct Resolved {
    std::string address;  // empty: the service gave none
    Clock::time_point at;
  };
  struct Package {
    FileStamp stamp;
    std::string name;
  };
  struct ClassFile {
    FileStamp stamp;
    std::vector<std::string> names;
  };

  task::Mutex mu;
  std::map<std::string, Resolved> dds GUARDED_BY(mu);    // VM service → its DDS
  std::map<long long, std::string> cwds GUARDED_BY(mu);  // pid → working folder
  std::map<std::string, Package> packages
      GUARDED_BY(mu);  // project → pubspec name
  std::map<std::string, std::shared_ptr<FlutterSession>> hover_sessions
      GUARDED_BY(mu);
  std::map<std::string, Clock::time_point> asleep_until
      GUARDED_BY(mu);  // by DDS address
  std::map<std::string, std::string> background
      GUARDED_BY(mu);  // DDS address → front app
  std::map<std::string, ClassFile> class_files
      GUARDED_BY(mu);  // Dart file → classes
};

FlutterCaches& TheFlutterCaches();

}  // namespace kst::integrations
