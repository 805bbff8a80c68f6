// Fake command-line tools for tests: shell scripts in a temporary bin
// folder, each logging its arguments as one line before it answers.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "testkit/testkit.h"

namespace kst::integrations::lib {

class LoggingTools {
 public:
  // The argument lines `tool` was called with so far.
  std::vector<std::string> Calls(const std::string& tool) const {
    std::vector<std::string> lines;
    auto text = ReadFile(tmp_.Sub(tool + ".log"));
    if (!text) return lines;
    size_t start = 0;
    for (size_t end; (end = text->find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(text->substr(start, end - start));
    }
    return lines;
  }

 protected:
  // Writes bin/<name>, which logs its arguments and then runs `body`.
  void Tool(const std::string& name, const std::string& body) {
    const std::string path = tmp_.Write(
        "bin/" + name, "#!/bin/sh\necho \"$*\" >>" + tmp_.Sub(name + ".log") +
                           "\n" + body + "\n");
    chmod(path.c_str(), 0755);
  }

  testkit::TempDir tmp_;
};

}  // namespace kst::integrations::lib
