// One row of the command table.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/opts.h"

namespace kst::cli {

struct Command {
  using Handler = std::function<Status(const Opts&)>;

  std::string name;                       // the word that selects the row
  std::vector<std::string> aliases = {};  // further words that select it
  std::string usage;                      // shown by help; may span lines
  bool internal = false;  // an entry point for other programs, listed apart
  std::vector<std::string> flags = {};  // documented only, never checked
  // The handler. Its error ends the process as Finish (entry.h) says;
  // handlers of long-lived roles may end the process themselves.
  Handler run;
};

// A usage text laid out for help: the synopsis padded to 26 characters
// with the first description line beside it (two spaces instead when the
// synopsis is 26 characters or longer), every further line indented by 28
// spaces. With `beside` false every description line goes below the
// synopsis. A synopsis that spans lines carries its own line feeds.
std::string Usage(std::string_view synopsis,
                  std::initializer_list<std::string_view> description = {},
                  bool beside = true);

}  // namespace kst::cli
