#include "mac/app/picking/hotkeys.h"

#include <array>
#include <bit>
#include <string_view>

namespace kst::mac {
namespace {

struct Modifier {
  ModifierFlags flag;
  std::string_view name;   // in the setting
  std::string_view glyph;  // in menus and tips
};

// Control, Option, Shift, Command: the order names are read and glyphs
// written in.
constexpr std::array<Modifier, 4> kModifiers{{
    {kControl, "ctrl", "\u2303"},
    {kOption, "alt", "\u2325"},
    {kShift, "shift", "\u21E7"},
    {kCommand, "meta", "\u2318"},
}};

// One chord of the setting: a list of names, nothing but strings in it.
std::optional<ModifierFlags> Flags(const js::Value& value) {
  if (!value.IsArray()) return std::nullopt;
  for (const js::Value& item : value.AsArray()) {
    if (!item.IsString()) return std::nullopt;
  }
  ModifierFlags flags = 0;
  for (const Modifier& m : kModifiers) {
    for (const js::Value& item : value.AsArray()) {
      if (item.AsString() == m.name) flags |= m.flag;
    }
  }
  if (flags == 0) return std::nullopt;
  return flags;
}

}  // namespace

Hotkeys::Hotkeys(const js::Value& setting) {
  const js::Object chords =
      setting.IsObject() ? setting.AsObject() : js::NewObject();
  const Hotkeys defaults;
  Hotkeys read;
  read.pick = Flags(chords.Get("pick")).value_or(defaults.pick);
  read.narrate = Flags(chords.Get("narrate")).value_or(defaults.narrate);
  read.save = Flags(chords.Get("save")).value_or(defaults.save);
  // A save chord set to the narrate chord's default only clashes because
  // narrate was left alone: save keeps its own default then.
  if (read.save == (kControl | kOption) && !chords.Has("narrate")) {
    read.save = defaults.save;
  }
  const bool distinct = read.pick != read.narrate && read.pick != read.save &&
                        read.narrate != read.save;
  // One clash throws the other chords out as well: a half-applied setting
  // would surprise more than the defaults do.
  if (distinct) *this = read;
}

std::optional<Hotkeys::Which> Hotkeys::Match(ModifierFlags held) const {
  held &= kChordBits;
  auto matches = [held](ModifierFlags chord) {
    return (held & chord) == chord && (held & ~chord & ~kShift) == 0;
  };
  const bool pick_held = matches(pick);
  const bool narrate_held = matches(narrate);
  if (pick_held && narrate_held) {
    return std::popcount(pick) > std::popcount(narrate) ? Which::kPick
                                                        : Which::kNarrate;
  }
  if (pick_held) return Which::kPick;
  if (narrate_held) return Which::kNarrate;
  return std::nullopt;
}

std::string Hotkeys::Format(ModifierFlags flags) {
  std::string out;
  for (const Modifier& m : kModifiers) {
    if ((flags & m.flag) != 0) out += m.glyph;
  }
  return out;
}

}  // namespace kst::mac
