/*
 * Resolves a server address from an environment variable or a fallback, trimming trailing slashes
 * from either.
 */
#include "base/servers.h"

#include "base/env.h"

namespace kst {

std::string ServerAddress(const char* variable, std::string_view builtin) {
  std::string address = GetEnvText(variable);
  if (address.empty()) address = builtin;
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

}  // namespace kst
