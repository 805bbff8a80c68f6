// Fuzz target for the user's ssh configuration as the search for machines
// reads it, and for a Tailscale status. The bytes, cut at NUL, are the
// configuration file and files beside it (f1, f2, ...) that it may
// include. A line's keyword is lower case without blanks; the hosts found
// are each named once, never empty nor a pattern; a status gives peers
// sorted by name. Include words that could lead out of the target's own
// folder are left out of the files written: a run must not walk the real
// file system.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "machines/detect.h"
#include "testkit/fuzz_check.h"

namespace {

using kst::testkit::Check;

const std::string& Dir() {
  static const std::string* dir = [] {
    char name[] = "/tmp/ssh_config_fuzz.XXXXXX";
    Check(mkdtemp(name) != nullptr);
    return new std::string(name);
  }();
  return *dir;
}

// `text` with only the Include words that stay in the target's folder: no
// absolute path, and no "." or "\\" with which a pattern could name "..".
std::string Confined(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    const auto [keyword, value] = kst::machines::Keyword(line);
    if (keyword == "include") {
      out += "Include";
      size_t i = 0;
      while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        const size_t word = i;
        while (i < value.size() && value[i] != ' ' && value[i] != '\t') ++i;
        const std::string_view w =
            std::string_view(value).substr(word, i - word);
        if (!w.empty() && !w.starts_with('/') &&
            w.find_first_of(".\\") == std::string_view::npos) {
          out += ' ';
          out += w;
        }
      }
    } else {
      out += line;
    }
    if (end < text.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

void Write(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  Check(out.good());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> files;
  for (;;) {
    const size_t nul = text.find('\0');
    files.push_back(text.substr(0, nul));
    if (nul == std::string_view::npos || files.size() == 4) break;
    text.remove_prefix(nul + 1);
  }

  size_t start = 0;
  const std::string_view config = files[0];
  while (start <= config.size()) {
    const size_t end = std::min(config.find('\n', start), config.size());
    const auto [keyword, value] =
        kst::machines::Keyword(config.substr(start, end - start));
    for (char c : keyword) {
      Check(!(c >= 'A' && c <= 'Z') && c != ' ' && c != '\t' && c != '=');
    }
    start = end + 1;
  }

  const std::string& dir = Dir();
  std::filesystem::remove_all(dir + "/.ssh");
  std::filesystem::create_directories(dir + "/.ssh");
  Write(dir + "/.ssh/config", Confined(files[0]));
  for (size_t i = 1; i < files.size(); ++i) {
    Write(dir + "/.ssh/f" + std::to_string(i), Confined(files[i]));
  }
  const std::vector<std::string> hosts =
      kst::machines::ConfigHosts(dir + "/.ssh/config");
  std::set<std::string> seen;
  for (const std::string& h : hosts) {
    Check(!h.empty() && h.find_first_of("*?! \t") == std::string::npos);
    Check(seen.insert(h).second);
  }

  const std::vector<kst::machines::Peer> peers =
      kst::machines::ParseTailscale(files[0]);
  for (size_t i = 1; i < peers.size(); ++i) {
    Check(peers[i - 1].name <= peers[i].name);
  }
  return 0;
}
