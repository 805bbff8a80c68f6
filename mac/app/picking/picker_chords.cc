#include "mac/app/picking/picker_chords.h"

#include <mutex>

namespace kst::mac {
namespace {

std::mutex& ChordsLock() {
  static auto* mu = new std::mutex;  // never destroyed: threads outlive exit
  return *mu;
}

Hotkeys& Chords() {
  static auto* chords = new Hotkeys;
  return *chords;
}

}  // namespace

Hotkeys PickerChords::Get() {
  std::lock_guard lock(ChordsLock());
  return Chords();
}

void PickerChords::Set(const Hotkeys& chords) {
  std::lock_guard lock(ChordsLock());
  Chords() = chords;
}

}  // namespace kst::mac
