#include "base/servers.h"

#include <cstdlib>

namespace kst {

std::string ServerAddress(const char* variable, std::string_view builtin) {
  const char* set = std::getenv(variable);
  std::string address = set != nullptr && *set != '\0' ? set
                                                       : std::string(builtin);
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

}  // namespace kst
