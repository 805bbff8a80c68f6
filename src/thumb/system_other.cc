/*
 * Defines System for the other platforms; the opposite guards leave one definition per build.
 */
#if !defined(__APPLE__)

#include "thumb/in_process.h"
#include "thumb/thumbnailer.h"

namespace kst::thumb {

std::unique_ptr<Thumbnailer> System() { return InProcessThumbnailer(); }

}  // namespace kst::thumb

#endif
