/*
 * Defines System for Apple platforms, with the tool at its default path.
 */
#if defined(__APPLE__)

#include "thumb/sips.h"
#include "thumb/thumbnailer.h"

namespace kst::thumb {

std::unique_ptr<Thumbnailer> System() { return SipsThumbnailer(); }

}  // namespace kst::thumb

#endif
