// The UI servers the integrations start on Android devices.
#pragma once

namespace kst::integrations {

// Tells every UI server started for a device to quit, kills its process
// and forgets it. Never fails. Called as the hub process ends.
void StopServers();

}  // namespace kst::integrations
