#include "integrations/react_source.h"

namespace kst::integrations {

std::optional<SourcePlace> ReactSource(const std::vector<Source>&,
                                       std::string_view) {
  // Stacks and source maps are not resolved yet, so no candidate can be
  // told apart from a dependency's: none is claimed as exact.
  return std::nullopt;
}

}  // namespace kst::integrations
