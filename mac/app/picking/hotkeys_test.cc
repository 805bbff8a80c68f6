#include "mac/app/picking/hotkeys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "js/json.h"

namespace kst::mac {
namespace {

constexpr ModifierFlags kCapsLock = 0x10000;
constexpr ModifierFlags kFunction = 0x800000;

Hotkeys Chords(ModifierFlags pick, ModifierFlags narrate, ModifierFlags save) {
  Hotkeys h;
  h.pick = pick;
  h.narrate = narrate;
  h.save = save;
  return h;
}

TEST(HotkeysTest, ReadsTheSetting) {
  const Hotkeys defaults;
  EXPECT_EQ(defaults,
            Chords(kOption, kControl | kOption, kShift | kControl | kOption));
  struct Case {
    std::string setting;  // JSON; "" for no setting at all
    Hotkeys want;
  };
  const std::vector<Case> cases = {
      {"", defaults},
      {"{}", defaults},
      {R"(["alt"])", defaults},
      {R"("alt")", defaults},
      {"null", defaults},
      {R"({"pick": ["meta"]})",
       Chords(kCommand, kControl | kOption, kShift | kControl | kOption)},
      // Names are read in table order whatever the list's, repeats and
      // unknown names add nothing.
      {R"({"pick": ["shift", "meta", "meta", "hyper"], "narrate": ["alt", "ctrl", "shift"], "save": ["ctrl"]})",
       Chords(kShift | kCommand, kShift | kControl | kOption, kControl)},
      // A clash with the default narrate chord drops all three.
      {R"({"pick": ["ctrl", "alt"], "save": ["meta"]})", defaults},
      {R"({"pick": ["meta"], "narrate": ["meta"]})", defaults},
      // save at narrate's default without a narrate entry keeps its own.
      {R"({"save": ["ctrl", "alt"]})", defaults},
      {R"({"pick": ["meta"], "save": ["ctrl", "alt"]})",
       Chords(kCommand, kControl | kOption, kShift | kControl | kOption)},
      {R"({"narrate": ["meta"], "save": ["ctrl", "alt"]})",
       Chords(kOption, kCommand, kControl | kOption)},
      // An unusable chord takes its default, the others stay.
      {R"({"pick": ["Alt"], "narrate": ["meta"]})",
       Chords(kOption, kCommand, kShift | kControl | kOption)},
      {R"({"pick": "meta", "narrate": ["meta"]})",
       Chords(kOption, kCommand, kShift | kControl | kOption)},
      {R"({"pick": ["meta", 1], "narrate": []})", defaults},
      {R"({"pick": ["hyper"]})", defaults},
  };
  for (const Case& c : cases) {
    js::Value setting;
    if (!c.setting.empty()) setting = *js::Parse(c.setting);
    EXPECT_EQ(Hotkeys(setting), c.want) << c.setting;
  }
}

TEST(HotkeysTest, MatchesTheHeldModifiers) {
  using W = Hotkeys::Which;
  struct Case {
    Hotkeys chords;
    ModifierFlags held;
    std::optional<W> want;
  };
  const Hotkeys d;
  const std::vector<Case> cases = {
      {d, kOption, W::kPick},
      {d, kOption | kShift, W::kPick},
      {d, kControl | kOption, W::kNarrate},
      // pick fails on the extra Control, narrate tolerates the Shift.
      {d, kShift | kControl | kOption, W::kNarrate},
      {d, kCommand | kOption, std::nullopt},
      {d, kControl, std::nullopt},
      {d, kShift, std::nullopt},
      {d, 0, std::nullopt},
      {d, kOption | kCapsLock, W::kPick},
      {d, kOption | kFunction | 0x100, W::kPick},
      // Both match: more modifiers win (distinct chords never tie).
      {Chords(kControl | kOption, kOption, kCommand),
       kShift | kControl | kOption, W::kPick},
      {Chords(kShift | kOption, kOption, kCommand), kShift | kOption, W::kPick},
      // A Shift chord tolerates no other modifier.
      {Chords(kShift, kOption, kCommand), kShift | kOption, W::kNarrate},
      // save is never the answer.
      {Chords(kOption, kControl, kCommand), kCommand, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.chords.Match(c.held), c.want)
        << std::hex << c.held << " pick " << c.chords.pick;
  }
}

TEST(HotkeysTest, FormatsAChordAsGlyphs) {
  struct Case {
    ModifierFlags flags;
    std::string want;
  };
  const std::vector<Case> cases = {
      {kOption, "⌥"},
      {kControl | kOption, "⌃⌥"},
      {kShift | kControl | kOption, "⌃⌥⇧"},
      {kCommand | kShift, "⇧⌘"},
      {kCommand | kControl | kOption | kShift, "⌃⌥⇧⌘"},
      {kCapsLock | kOption, "⌥"},
      {0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hotkeys::Format(c.flags), c.want) << std::hex << c.flags;
  }
}

}  // namespace
}  // namespace kst::mac
