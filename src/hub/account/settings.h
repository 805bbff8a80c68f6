// The settings file, settings.json in the home directory: the few lasting
// choices of the user (theme, hosted-link lifetime, hotkeys, the
// "everything" target, keeping picks local). It is read at every use and
// never cached, so a hand edit counts at the next use.
#pragma once

#include <string>

#include "base/error.h"
#include "hub/hub.h"
#include "js/value.h"
#include "task/co.h"

namespace kst::hub {

// <hub home>/settings.json
std::string SettingsPath(const Hub& hub);

// A new object with those keys of the settings that are known settings
// (theme, expiry, hotkeys, everything, local), in their key order: those
// of the file, or of the write of it that waits (file_writes.h), which a
// read sees at once; empty when the file is missing, unreadable or not a
// JSON object.
js::Object ReadSettings(Hub& hub) REQUIRES(hub.mu(), hub_state);

// Applies `patch` (may be empty) to the settings: a known key set to null
// is removed, any other present value is set (a new key goes last);
// unknown keys are ignored. The file is rewritten once the hub lock is
// given up; once it is written, {type:"settings", settings} is pushed to
// every browser that is not an uplink and then to every desktop, and the
// settings are the result. A failed write is the error, and nothing is
// pushed. Holds no thread while the write waits.
task::Co<Result<js::Object>> SetSettings(Hub& hub, js::Object patch)
    REQUIRES(hub.mu(), hub_state);

// The id of the target that takes every pick: the setting `everything`
// ("clipboard-hosted" read as "clipboard") when it is the clipboard or a
// session the hub holds now; else empty.
std::string Everything(Hub& hub) REQUIRES(hub.mu(), hub_state);

}  // namespace kst::hub
