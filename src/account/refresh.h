// Keeping the account key fresh: a key is refreshed at its own issuer when
// it is due, and the answer replaces it only while the file still holds
// the key that was refreshed.
#pragma once

#include <optional>
#include <string>

#include "account/key.h"
#include "js/value.h"

namespace kst::account {

// The outcome of a refresh.
struct Refresh {
  bool refreshed = false;   // a new key was received, accepted and stored
  bool signed_out = false;  // the server revoked the key; it was deleted
  std::string error;        // the failure's text
  std::string code;         // the failure's code

  // {refreshed, signedOut?, error?, code?}: members left out when false or
  // empty.
  js::Object ToObject() const;
};

// Whether a key is due for a refresh at `now_ms`: never without an expiry;
// with less than 7 days left (or expired), or issued more than a day ago.
bool RefreshDue(double now_ms, const KeyInfo& info);

// Refreshes the stored key when due, or always when `force`. None when no
// account key is stored; {refreshed: false} without a request when not
// due. A "key_revoked" answer deletes the key unless another process has
// stored another one meanwhile. Blocks on the network (up to 15 s).
std::optional<Refresh> RefreshKey(bool force, double now_ms);

// The key to send with share requests: an expired key is refreshed first.
// "" when there is no usable key. May block on the network.
std::string ShareKey();

}  // namespace kst::account
