// The bridge module account.js.
#pragma once

namespace kst::account {

// Registers account.js: deviceStart, refreshAccountKey, appStart,
// appFinish, adoptLogin and webLink. Start-up only.
void RegisterModule();

}  // namespace kst::account
