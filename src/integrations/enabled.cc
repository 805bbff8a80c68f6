#include "integrations/enabled.h"

#include <cstdlib>
#include <string_view>

namespace kst::integrations {

bool Enabled() {
  const char* v = std::getenv("KESTRINE_INTEGRATIONS");
  return v == nullptr || std::string_view(v) != "0";
}

}  // namespace kst::integrations
