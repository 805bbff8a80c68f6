// A fresh directory for one test.
#pragma once

#include <string>

namespace kst::testing {

// Creates a new directory under /tmp (short, so Unix socket paths inside
// it stay well below the 108-byte limit) and removes it with everything
// in it when destroyed. Stops the process when /tmp is not writable.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory, without symbolic links.
  const std::string& path() const { return path_; }
  // path() joined with `name`.
  std::string Join(const std::string& name) const;

 private:
  std::string path_;
};

// Writes `text` to `path` with permission bits `mode`; stops the process
// on failure.
void WriteFile(const std::string& path, const std::string& text,
               int mode = 0644);
// The whole file, or an empty text when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace kst::testing
