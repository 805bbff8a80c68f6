#include "machines/host.h"

namespace kst::machines {
namespace {

bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '@' ||
         c == ':' || c == '[' || c == ']' || c == '%' || c == '-';
}

}  // namespace

bool ValidHost(std::string_view text) {
  if (text.empty() || text.size() > 255 || text.front() == '-') return false;
  for (char c : text) {
    if (!HostChar(c)) return false;
  }
  return true;
}

}  // namespace kst::machines

#include "base/env.h"

namespace kst::machines {

std::string SshProgram() {
  std::string program = GetEnvText("KESTRINE_SSH");
  return program.empty() ? "ssh" : program;
}

}  // namespace kst::machines
