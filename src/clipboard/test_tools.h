// For tests: a fake pair of clipboard tools in a temporary folder.
//
// `copy` keeps its input in the file board and appends its arguments and
// the input to the file log. It first makes a file named started, then
// waits (10 s at most) while a file named hold exists; a file named fail
// makes it exit with status 4.
// `paste` prints board (logging its arguments to the file pastes), or
// hangs while a file named hang exists (making hang-seen first); a file
// named broken makes it say why on standard error, in two lines, and exit
// with status 3.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/file.h"
#include "clipboard/tool.h"
#include "testkit/testkit.h"

namespace kst::clipboard {

// The content of the file at `path`; "(missing)" when it cannot be read.
inline std::string FileText(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  return text ? *text : "(missing)";
}

class FakeTools {
 public:
  FakeTools() {
    Tool("bin/copy",
         "touch \"$D/started\"; i=0\n"
         "while [ -f \"$D/hold\" ] && [ $i -lt 200 ]; do\n"
         "  sleep 0.05; i=$((i + 1))\n"
         "done\n"
         "cat > \"$D/board\"\n"
         "[ -f \"$D/fail\" ] && exit 4\n"
         "{ echo \"$*\"; cat \"$D/board\"; echo; } >> \"$D/log\"\n");
    Tool("bin/paste",
         "[ -f \"$D/hang\" ] && { touch \"$D/hang-seen\"; exec sleep 30; }\n"
         "if [ -f \"$D/broken\" ]; then\n"
         "  printf 'paste: no display to read the clipboard of\\n"
         "(is a graphical session running?)\\n' >&2\n"
         "  exit 3\n"
         "fi\n"
         "echo \"$*\" >> \"$D/pastes\"\n"
         "cat \"$D/board\"\n");
  }

  Tools Pair() const {
    return {.copy = {Bin("copy")}, .paste = {Bin("paste")}};
  }

  // Puts the fake tools on a PATH folder `dir` as the X11 and Wayland
  // tools: xclip, and wl-copy and wl-paste with `wayland`. Returns the
  // folder.
  std::string Aliases(std::string_view dir, bool wayland) const {
    const std::string d(dir);
    Tool(d + "/xclip", "case \"$*\" in *-out*) exec \"" + Bin("paste") +
                           "\" \"$@\";; esac\nexec \"" + Bin("copy") +
                           "\" \"$@\"\n");
    if (wayland) {
      Tool(d + "/wl-copy", "exec \"" + Bin("copy") + "\" \"$@\"\n");
      Tool(d + "/wl-paste", "exec \"" + Bin("paste") + "\" \"$@\"\n");
    }
    return dir_.Sub(d);
  }

  std::string Bin(std::string_view name) const {
    return dir_.Sub("bin/" + std::string(name));
  }
  std::string File(std::string_view name) const { return dir_.Sub(name); }
  // The content of File(name); "(missing)" when it cannot be read.
  std::string Read(std::string_view name) const { return FileText(File(name)); }
  bool Exists(std::string_view name) const {
    struct stat st{};
    return stat(File(name).c_str(), &st) == 0;
  }
  void Touch(std::string_view name) const { dir_.Write(name, ""); }
  void Remove(std::string_view name) const { std::remove(File(name).c_str()); }

 private:
  void Tool(const std::string& name, const std::string& body) const {
    const std::string path =
        dir_.Write(name, "#!/bin/sh\nD='" + dir_.path() + "'\n" + body);
    chmod(path.c_str(), 0755);
  }

  testkit::TempDir dir_;
};

}  // namespace kst::clipboard
