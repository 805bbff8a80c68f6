// The modifier chords that drive picking: held alone, the pick chord turns
// picking on and the narrate chord picks while recording. A Hotkeys value
// is read from the hub's `hotkeys` setting, tells which chord the held
// modifiers mean, and writes a chord as the glyphs menus show. A plain
// value: copied, never shared, so any thread may use its own copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "js/value.h"

namespace kst::mac {

// Quartz event modifier flags (CGEventFlags), as the event tap sees them.
using ModifierFlags = uint64_t;
inline constexpr ModifierFlags kShift = 0x20000;
inline constexpr ModifierFlags kControl = 0x40000;
inline constexpr ModifierFlags kOption = 0x80000;
inline constexpr ModifierFlags kCommand = 0x100000;
// The modifiers a chord is made of; the event's other flags are not.
inline constexpr ModifierFlags kChordBits =
    kShift | kControl | kOption | kCommand;

struct Hotkeys {
  enum class Which { kPick, kNarrate, kSave };

  // The defaults: Option, Control+Option, Shift+Control+Option.
  Hotkeys() = default;
  // The chords of a `hotkeys` setting ({"pick": ["alt"], "narrate":
  // ["ctrl", "alt"], ...}), which may be absent or of any type. A chord
  // that is missing or unusable takes its default; chords that clash give
  // the defaults for all three.
  explicit Hotkeys(const js::Value& setting);

  // The chord the held modifiers mean: pick or narrate (never save), or
  // none. Extra Shift is tolerated; every other extra modifier breaks a
  // match; the chord with more modifiers wins, narrate on a tie.
  std::optional<Which> Match(ModifierFlags held) const;

  // The chord's glyphs in the order Control, Option, Shift, Command
  // ("⌃⌥⇧"); "" without modifiers. Other bits are ignored.
  static std::string Format(ModifierFlags flags);

  bool operator==(const Hotkeys&) const = default;

  ModifierFlags pick = kOption;
  ModifierFlags narrate = kControl | kOption;
  ModifierFlags save = kShift | kControl | kOption;
};

}  // namespace kst::mac
