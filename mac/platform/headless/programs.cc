// The system's programs in the world: a program the app starts is printed
// as {"effect": "spawn", "path", "args"} and not run, and the process
// listing is made of the world's applications (each its executable, else
// its name) and then its other command lines.
#include "mac/platform/programs.h"

#include "js/value.h"
#include "mac/platform/headless/driver.h"
#include "mac/platform/headless/world.h"

namespace kst::mac::platform {

void Spawn(const std::string& path, const std::vector<std::string>& args) {
  js::Array list;
  for (const std::string& arg : args) list.emplace_back(arg);
  headless::Driver::Shared().Emit(
      js::NewObject("effect", "spawn", "path", path, "args", std::move(list)));
}

std::string ProcessListing() {
  std::string listing;
  const std::shared_ptr<const headless::World> world = headless::CurrentWorld();
  for (const headless::WorldProcess& p : world->processes) {
    const std::optional<std::string>& line =
        p.app.executable ? p.app.executable : p.app.name;
    if (line) listing += *line + "\n";
  }
  for (const std::string& line : world->command_lines) listing += line + "\n";
  return listing;
}

}  // namespace kst::mac::platform
