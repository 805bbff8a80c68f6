// kestrine-ui.jar, the view-tree server pushed to Android devices, as
// built from android/ and carried inside the program.
#pragma once

#include <string_view>

namespace kst::integrations::lib {

// The jar's bytes; they live as long as the program.
std::string_view UiJar();

}  // namespace kst::integrations::lib
