#include "account/first_use.h"

namespace kst::account {

// Attribution events are not sent by this build.
void NoteFirstUse() {}

}  // namespace kst::account
