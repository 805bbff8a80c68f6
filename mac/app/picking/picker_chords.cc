#include "mac/app/picking/picker_chords.h"

#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::mac {
namespace {

task::Mutex& ChordsLock() {
  static auto* mu = new task::Mutex;  // never destroyed: threads outlive exit
  return *mu;
}

Hotkeys& Chords() REQUIRES(ChordsLock()) {
  static auto* chords = new Hotkeys;
  return *chords;
}

}  // namespace

Hotkeys PickerChords::Get() {
  task::MutexLock lock(&ChordsLock());
  return Chords();
}

void PickerChords::Set(const Hotkeys& chords) {
  task::MutexLock lock(&ChordsLock());
  Chords() = chords;
}

}  // namespace kst::mac
