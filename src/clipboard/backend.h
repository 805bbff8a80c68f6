// A place that holds the text the user pastes: the system clipboard
// reached through its command-line tools, or a file standing in for it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kst::clipboard {

// How long a copy tool may take before it is killed.
inline constexpr std::chrono::milliseconds kCopyLimit{5000};

class Backend {
 public:
  Backend() = default;
  virtual ~Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // What the log calls it: the copy tool's name ("pbcopy", "wl-copy",
  // "xclip"), or "file".
  virtual std::string_view Name() const = 0;
  // Whether Write is quick and bounded (a local file), so that a caller
  // may write in its own thread instead of handing the text to a writer.
  virtual bool Immediate() const = 0;
  // Puts `text` on the clipboard, replacing what was there. Blocks: up to
  // kCopyLimit for a tool, which is then killed. Fails with what went
  // wrong ("exit status 1", "timed out", "write <path>: <reason>", ...).
  virtual Status Write(std::string_view text) = 0;
  // The clipboard's text now. Blocks at most about `limit` (a tool that
  // takes longer is killed). Fails when the tool fails or times out, or
  // the file cannot be read.
  virtual Result<std::string> Read(std::chrono::milliseconds limit) = 0;
};

}  // namespace kst::clipboard
