// Opening a page in the user's browser: the system's opener (`open` on
// macOS, `xdg-open` elsewhere) run on the address, in a session of its own,
// without waiting for it.
#pragma once

#include <string_view>

namespace kst::account {

// Opens `url` in the browser. Only http and https addresses are opened: an
// address the accounts server chose must not start a program or open a
// file here. True when the opener was asked to open it, even when it
// could not be started (it reports nothing back); false for an address
// that is not http or https, which is then left for the user to open.
bool OpenBrowser(std::string_view url);

}  // namespace kst::account
