/*
 * Gives tests scratch files: failures while setting up print the system error and abort the
 * process, while failures to clean up or to read go unreported.
 */
#include "testing/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kst::testing {

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so this has to be a writable array.
  char name[] = "/tmp/kst.XXXXXX";
  if (mkdtemp(name) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = std::filesystem::canonical(name).string();
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Join(const std::string& name) const {
  return path_ + "/" + name;
}

void WriteFile(const std::string& path, const std::string& text, int mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // Closing first makes a failed flush show in the stream's state. chmod sets `mode` exactly,
  // whatever the umask.
  if (!out || chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kst::testing
