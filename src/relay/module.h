// The module "relay.js" of the export registry.
#pragma once

namespace kst::relay {

// Registers "relay.js": `device()` gives {id, pub} of this machine's
// identity, making it when there is none. Start-up only.
void RegisterModule();

}  // namespace kst::relay
