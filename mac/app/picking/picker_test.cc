// The picker in-process: its queues are run by hand, its services record
// what they are asked, and the screen is a headless world of one app with
// a button, the iOS Simulator and the Android emulator.
#include "mac/app/picking/picker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "js/json.h"
#include "mac/platform/defaults.h"
#include "mac/platform/headless/world.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

using platform::InputEvent;
using platform::InputType;
using std::chrono::milliseconds;

constexpr const char* kWorld = R"({
  "processes": [
    {"pid": 200, "name": "Notes", "bundleId": "com.example.notes"},
    {"pid": 400, "name": "Simulator", "bundleId": "com.apple.iphonesimulator"},
    {"pid": 500, "name": "qemu-system-aarch64",
     "executable": "/sdk/emulator/qemu-system-aarch64"}
  ],
  "accessibility": [
    {"pid": 200, "children": [
      {"AXRole": "AXWindow", "frame": {"x": 0, "y": 0, "w": 400, "h": 300},
       "children": [
        {"AXRole": "AXButton", "AXTitle": "Save",
         "frame": {"x": 10, "y": 10, "w": 80, "h": 30}},
        {"AXRole": "AXButton", "AXTitle": "Open",
         "frame": {"x": 100, "y": 10, "w": 80, "h": 30}}]}]},
    {"pid": 400, "children": [
      {"AXRole": "AXWindow", "frame": {"x": 0, "y": 600, "w": 400, "h": 800},
       "children": [
        {"AXRole": "AXGroup", "frame": {"x": 20, "y": 660, "w": 360, "h": 720},
         "children": [
          {"AXRole": "AXButton", "AXTitle": "Log in",
           "frame": {"x": 40, "y": 700, "w": 120, "h": 44}}]}]}]},
    {"pid": 500, "children": [
      {"AXRole": "AXWindow", "AXTitle": "Android Emulator",
       "frame": {"x": 1400, "y": 0, "w": 400, "h": 800}}]}
  ]
})";

constexpr platform::Point kSave{20, 20}, kOpen{120, 20}, kNothing{900, 900},
    kSimButton{50, 710}, kEmulator{1500, 400};

class FakeTap : public platform::EventTap {
 public:
  void Run() override { ++runs; }
  void Enable() override { ++enables; }
  int runs = 0, enables = 0;
};

class FakeRun : public NarrationRun {
 public:
  void RaiseInflight() override { ++inflight; }
  void PickEnded(bool ok) override {
    --inflight;
    ended.push_back(ok);
  }
  void Mark(const js::Object&, double) override {}
  int inflight = 0;
  std::vector<bool> ended;
};

struct Sent {
  std::string op;
  js::Object params;
  Picker::Completion done;
};

class PickerTest : public ::testing::Test {
 protected:
  PickerTest() : home_("HOME", tmp_.path()) {
    auto world = headless::ParseWorld(kWorld);
    EXPECT_TRUE(world) << world.error().message();
    headless::SetWorld(std::move(*world));
    picker_ = std::make_unique<Picker>(MakeDeps());
  }
  ~PickerTest() override { headless::SetWorld(headless::World{}); }

  Picker::Deps MakeDeps() {
    Picker::Deps d;
    d.on_main = [this](Picker::Task t) { main_.push_back(std::move(t)); };
    d.on_ax = [this](Picker::Task t) { ax_.push_back(std::move(t)); };
    d.on_ax_after = [this](milliseconds delay, Picker::Task t) {
      Note("later " + std::to_string(delay.count()));
      later_.push_back(std::move(t));
    };
    d.in_background = [](Picker::Task t) { t(); };
    d.now_ms = [] { return 1.8e12; };
    d.ticks = [this] { return ticks_; };
    d.log = [this](std::string_view line) { log_.emplace_back(line); };
    d.used = [this] { Note("used"); };
    d.trusted = [this] { return trusted_; };
    d.make_tap =
        [this](platform::TapCallback) -> std::shared_ptr<platform::EventTap> {
      if (refuse_tap_) return nullptr;
      tap_ = std::make_shared<FakeTap>();
      return tap_;
    };
    d.keys = [] { return Hotkeys(); };
    d.narration_begin = [this] { Note("begin"); };
    d.narration_current = [this] { return run_; };
    d.narration_end = [this](bool cancel, int clicks) {
      Note(std::string(cancel ? "cancel" : "end") + " " +
           std::to_string(clicks));
    };
    d.toggle_drawer = [this] { Note("drawer"); };
    d.choose = [this](const std::string& title,
                      const std::optional<std::string>&,
                      std::function<void(std::optional<std::string>)> done) {
      Note("choose " + title);
      chooser_ = std::move(done);
    };
    d.request = [this](const std::string& op, const js::Object& params,
                       Picker::Completion done) {
      Note(op);
      sent_.push_back({op, params.Clone(), std::move(done)});
    };
    d.sessions = [this] { return known_; };
    d.highlight = [this](platform::Rect r, const std::string& name,
                         const std::optional<Session>& owner) {
      Note("highlight " + name + " " + std::to_string(int(r.x)) + "," +
           std::to_string(int(r.y)) + " " + std::to_string(int(r.w)) + "x" +
           std::to_string(int(r.h)) + (owner ? " for " + owner->label : ""));
    };
    d.clear_highlight = [this] { Note("clear"); };
    d.toast = [this](const js::Object& spec, std::optional<platform::Rect> near,
                     std::optional<double>) {
      toasts_.push_back(js::Stringify(spec) + (near ? " near" : ""));
    };
    d.png = [](platform::Rect) { return std::optional<std::string>("iVBOR"); };
    return d;
  }

  void Note(std::string what) { notes_.push_back(std::move(what)); }

  // Runs what the picker posted, the main queue first, until both queues
  // are empty.
  void Run() {
    while (!main_.empty() || !ax_.empty()) {
      if (!main_.empty()) {
        auto t = std::move(main_.front());
        main_.pop_front();
        t();
      } else {
        auto t = std::move(ax_.front());
        ax_.pop_front();
        t();
      }
    }
  }

  // What happened since the last call, sorted (the queues' interleaving is
  // not the point).
  std::vector<std::string> Notes() {
    std::vector<std::string> out = std::move(notes_);
    notes_.clear();
    std::sort(out.begin(), out.end());
    return out;
  }

  static InputEvent Flags(ModifierFlags flags, platform::Point at = kSave) {
    return {InputType::kFlagsChanged, at, flags, 0};
  }
  static InputEvent Mouse(InputType type, platform::Point at) {
    return {type, at, 0, 0};
  }
  static InputEvent Key(int64_t code, ModifierFlags flags = 0) {
    return {InputType::kKeyDown, kSave, flags, code};
  }

  // Hands the picker the event and runs what it posted; whether the event
  // passed.
  bool Feed(const InputEvent& e) {
    const bool passed = picker_->Handle(e);
    Run();
    return passed;
  }

  testkit::TempDir tmp_;
  testkit::ScopedEnv home_;  // the user defaults live under HOME
  std::deque<Picker::Task> main_, ax_;
  std::vector<Picker::Task> later_;
  std::vector<std::string> notes_, log_, toasts_;
  std::vector<Sent> sent_;
  std::chrono::steady_clock::time_point ticks_;
  bool trusted_ = true, refuse_tap_ = false;
  std::shared_ptr<FakeTap> tap_;
  std::shared_ptr<NarrationRun> run_;
  RouteSessions known_;
  std::function<void(std::optional<std::string>)> chooser_;
  std::unique_ptr<Picker> picker_;
};

constexpr int64_t kS = 1, kV = 9, kEscape = 53, kA = 0;
const std::string kHighlightSave = "highlight button \"Save\" 10,10 80x30";

TEST_F(PickerTest, TheModesFollowTheTransitionTable) {
  const InputEvent pick = Flags(kOption), narrate = Flags(kControl | kOption),
                   none = Flags(0);
  const InputEvent press = Mouse(InputType::kLeftMouseDown, kSave);
  const InputEvent press_elsewhere = Mouse(InputType::kLeftMouseDown, kNothing);
  using M = Picker::Mode;
  struct Row {
    const char* name;
    std::vector<InputEvent> before;  // brings the picker to the state
    InputEvent event;
    bool passed;
    std::vector<std::string> effects;  // sorted
    M mode;
    bool typed = false, spent = false;
    int clicks = 0;
  };
  const std::vector<Row> rows = {
      {"off, pick chord", {}, pick, true, {kHighlightSave, "used"}, M::kPick},
      {"off, narrate chord",
       {},
       narrate,
       true,
       {"begin", kHighlightSave, "used"},
       M::kNarrate},
      {"off, narrate chord while spent",
       {narrate, Key(kEscape)},
       narrate,
       true,
       {},
       M::kOff,
       false,
       true},
      {"off, no chord clears spent",
       {narrate, Key(kEscape)},
       none,
       true,
       {},
       M::kOff},
      {"pick, narrate chord",
       {pick},
       narrate,
       true,
       {"begin", "used"},
       M::kNarrate},
      {"pick, no chord", {pick}, none, true, {"clear"}, M::kOff},
      {"pick, a key", {pick}, Key(kA), true, {"clear"}, M::kPick, true},
      {"pick, Escape is a typed key",
       {pick},
       Key(kEscape),
       true,
       {"clear"},
       M::kPick,
       true},
      {"pick, press over the target", {pick}, press, false, {"pick"}, M::kPick},
      {"pick, press over nothing",
       {pick, Mouse(InputType::kMouseMoved, kNothing)},
       press_elsewhere,
       true,
       {},
       M::kPick},
      {"pick, press after typing",
       {pick, Key(kA)},
       press,
       true,
       {},
       M::kPick,
       true},
      {"narrate, pick chord",
       {narrate},
       pick,
       true,
       {"end 0", "used"},
       M::kPick},
      {"narrate, no chord", {narrate}, none, true, {"clear", "end 0"}, M::kOff},
      {"narrate, Escape",
       {narrate},
       Key(kEscape),
       false,
       {"cancel 0", "clear"},
       M::kOff,
       false,
       true},
      {"narrate, a key before any click",
       {narrate},
       Key(kA),
       true,
       {"cancel 0", "clear"},
       M::kOff,
       false,
       true},
      {"narrate, a key after a click",
       {narrate, press},
       Key(kA),
       true,
       {},
       M::kNarrate,
       false,
       false,
       1},
      {"narrate, press over the target",
       {narrate},
       press,
       false,
       {"pick"},
       M::kNarrate,
       false,
       false,
       1},
      {"narrate, press elsewhere",
       {narrate, Mouse(InputType::kMouseMoved, kNothing)},
       press_elsewhere,
       true,
       {},
       M::kNarrate,
       false,
       false,
       1},
      {"off, Shift+Option+S",
       {},
       Key(kS, kShift | kOption),
       false,
       {"clear", "drawer"},
       M::kOff},
      {"pick, Shift+Option+S",
       {Flags(kShift | kOption)},
       Key(kS, kShift | kOption),
       false,
       {"clear", "drawer"},
       M::kOff},
      {"narrate, Shift+Option+S",
       {narrate},
       Key(kS, kShift | kOption),
       false,
       {"cancel 0", "clear", "drawer"},
       M::kOff},
      {"Shift+Control+Option+S is an ordinary key",
       {narrate},
       Key(kS, kShift | kControl | kOption),
       true,
       {"cancel 0", "clear"},
       M::kOff,
       false,
       true},
      {"off, Command+V",
       {},
       Key(kV, kCommand),
       true,
       {"clipboard_pasted"},
       M::kOff},
      {"off, Command+Shift+V",
       {},
       Key(kV, kCommand | kShift),
       true,
       {"clipboard_pasted"},
       M::kOff},
      {"off, Command+Option+V is no paste",
       {},
       Key(kV, kCommand | kOption),
       true,
       {},
       M::kOff},
      {"pick, Command+V",
       {pick},
       Key(kV, kCommand),
       true,
       {"clear", "clipboard_pasted"},
       M::kPick,
       true},
      {"narrate, Command+V before a click",
       {narrate},
       Key(kV, kCommand),
       true,
       {"cancel 0", "clear", "clipboard_pasted"},
       M::kOff,
       false,
       true},
  };
  for (const Row& row : rows) {
    picker_ = std::make_unique<Picker>(MakeDeps());
    for (const InputEvent& e : row.before) Feed(e);
    Notes();
    sent_.clear();
    EXPECT_EQ(Feed(row.event), row.passed) << row.name;
    std::vector<std::string> effects = Notes();
    // A pick started shows as its request.
    EXPECT_EQ(effects, row.effects) << row.name;
    const Picker::View v = picker_->Snapshot();
    EXPECT_EQ(v.mode, row.mode) << row.name;
    EXPECT_EQ(v.typed, row.typed) << row.name;
    EXPECT_EQ(v.spent, row.spent) << row.name;
    EXPECT_EQ(v.clicks, row.clicks) << row.name;
  }
}

TEST_F(PickerTest, ASwallowedPressSwallowsItsReleaseEvenAfterTheChordGoes) {
  Feed(Flags(kOption));
  EXPECT_FALSE(Feed(Mouse(InputType::kLeftMouseDown, kSave)));
  // Drags between them pass.
  EXPECT_TRUE(Feed(Mouse(InputType::kLeftMouseDragged, {21, 21})));
  Feed(Flags(0));
  EXPECT_FALSE(Feed(Mouse(InputType::kLeftMouseUp, kSave)));
  // The next release is the user's own.
  EXPECT_TRUE(Feed(Mouse(InputType::kLeftMouseUp, kSave)));
}

TEST_F(PickerTest, StartsOnceAndTurnsADisabledTapBackOn) {
  trusted_ = false;
  EXPECT_FALSE(picker_->Start());
  EXPECT_TRUE(log_.empty());  // the permission timer asks again, quietly
  trusted_ = true;
  refuse_tap_ = true;
  EXPECT_FALSE(picker_->Start());
  EXPECT_EQ(log_,
            std::vector<std::string>{"picker couldn't start its event tap"});
  refuse_tap_ = false;
  EXPECT_TRUE(picker_->Start());
  EXPECT_EQ(log_.back(), "picker started");
  auto tap = tap_;
  EXPECT_EQ(tap->runs, 1);
  EXPECT_TRUE(picker_->Start());
  EXPECT_EQ(tap_, tap);  // no second tap
  for (InputType t :
       {InputType::kTapDisabledByTimeout, InputType::kTapDisabledByUserInput}) {
    EXPECT_TRUE(Feed({t, kSave, 0, 0}));
  }
  EXPECT_EQ(tap->enables, 2);
  // Picking goes on.
  Feed(Flags(kOption));
  EXPECT_FALSE(Feed(Mouse(InputType::kLeftMouseDown, kSave)));
}

TEST_F(PickerTest, HoverHighlightsOncePerElementAndDropsWhatItCannotShow) {
  known_.sessions = {{"s_1", "claude · app", "claude"}};
  Feed(Flags(kOption));
  EXPECT_EQ(
      Notes(),
      (std::vector<std::string>{
          "highlight button \"Save\" 10,10 80x30 for claude · app", "used"}));
  // Within one element: no new highlight.
  Feed(Mouse(InputType::kMouseMoved, {30, 25}));
  EXPECT_EQ(Notes(), std::vector<std::string>{});
  // A burst of moves queues one pass, which works on the latest point.
  picker_->Handle(Mouse(InputType::kMouseMoved, {40, 25}));
  picker_->Handle(Mouse(InputType::kScrollWheel, {110, 20}));
  picker_->Handle(Mouse(InputType::kMouseMoved, kOpen));
  EXPECT_EQ(ax_.size(), 1u);
  Run();
  EXPECT_EQ(Notes(),
            std::vector<std::string>{
                "highlight button \"Open\" 100,10 80x30 for claude · app"});
  Feed(Mouse(InputType::kMouseMoved, kNothing));
  EXPECT_EQ(Notes(), std::vector<std::string>{"clear"});
  EXPECT_FALSE(picker_->Snapshot().target);
  // A key pressed while a pass is queued: the pass applies nothing.
  picker_->Handle(Mouse(InputType::kMouseMoved, kSave));
  picker_->Handle(Key(kA));
  Run();
  EXPECT_EQ(Notes(), std::vector<std::string>{"clear"});
  // A slow pass is logged.
  Feed(Flags(0));
  Feed(Flags(kOption, kOpen));
  picker_->deps().ticks = [this] {
    ticks_ += milliseconds(30);
    return ticks_;
  };
  Feed(Mouse(InputType::kMouseMoved, kSave));
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back(), "slow hover: 60ms (hit-test 30ms) in Notes");
}

TEST_F(PickerTest, OverTheEmulatorTheHubFindsTheBoxOneRequestAtATime) {
  Feed(Flags(kOption, kEmulator));
  EXPECT_EQ(Notes(),
            (std::vector<std::string>{"highlight window 1400,0 400x800",
                                      "inspect", "used"}));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(
      js::Stringify(sent_[0].params),
      R"({"data":{"app":{"pid":500,"name":"qemu-system-aarch64","bundleId":""},"point":{"x":1500,"y":400},"windowRect":{"x":1400,"y":0,"w":400,"h":800}}})");
  EXPECT_TRUE(picker_->Snapshot().inspecting);
  // Moving on while it is out sends nothing more.
  Feed(Mouse(InputType::kMouseMoved, {1501.7, 410.2}));
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(Notes(), std::vector<std::string>{});
  // The answer draws the refined box, and, the pointer having moved, asks
  // again at once for the new point.
  sent_[0].done(js::Value(
      js::ParseObject(
          R"({"hit":{"integration":"android","rect":{"x":1450,"y":100,"w":200,"h":48},"role":"Button","name":"A very long name that goes on and on past forty characters"}})")
          .value()));
  Run();
  EXPECT_EQ(Notes(), (std::vector<std::string>{
                         "highlight Button \"A very long name that goes on and "
                         "on pas\" 1450,100 200x48",
                         "inspect"}));
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(js::Stringify(js::Get(sent_[1].params.Get("data"), "point")),
            R"({"x":1501,"y":410})");
  EXPECT_EQ(js::Get(picker_->Snapshot().inner, "role"), js::Value("Button"));
  // The hub fails while the pointer rests: back to the window box, and
  // asked again 0.3 s later.
  sent_[1].done(std::unexpected(Error("hub connection closed")));
  Run();
  EXPECT_EQ(Notes(), (std::vector<std::string>{
                         "highlight window 1400,0 400x800", "later 300"}));
  ASSERT_EQ(later_.size(), 1u);
  later_[0]();
  Run();
  EXPECT_EQ(Notes(), std::vector<std::string>{"inspect"});
  // Picking ends: the next poll asks nothing.
  sent_[2].done(js::Value(js::null));
  Run();
  Feed(Flags(0));
  Notes();
  ASSERT_EQ(later_.size(), 2u);
  later_[1]();
  Run();
  EXPECT_EQ(Notes(), std::vector<std::string>{});
}

TEST_F(PickerTest, OverTheSimulatorTheHubRefinesTheAccessibilityBox) {
  Feed(Flags(kOption, kSimButton));
  EXPECT_EQ(Notes(), (std::vector<std::string>{
                         "highlight button \"Log in\" 40,700 120x44", "inspect",
                         "used"}));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(
      js::Stringify(sent_[0].params),
      R"({"data":{"app":{"pid":400,"name":"Simulator","bundleId":"com.apple.iphonesimulator"},"point":{"x":50,"y":710},"rect":{"x":40,"y":700,"w":120,"h":44},"screenRect":{"x":20,"y":660,"w":360,"h":720},"windowRect":{"x":0,"y":600,"w":400,"h":800}}})");
  const auto hit = [](int w) {
    return js::Value(
        js::ParseObject(
            R"({"hit":{"integration":"ios","rect":{"x":42,"y":702,"w":)" +
            std::to_string(w) + R"(,"h":40},"role":"Button","name":"Log in"}})")
            .value());
  };
  sent_[0].done(hit(110));
  Run();
  EXPECT_EQ(Notes(), std::vector<std::string>{
                         "highlight Button \"Log in\" 42,702 110x40"});
  // Resting on the same element asks again; the same box draws nothing.
  Feed(Mouse(InputType::kMouseMoved, kSimButton));
  ASSERT_EQ(sent_.size(), 2u);
  sent_[1].done(hit(110));
  Run();
  EXPECT_EQ(Notes(), std::vector<std::string>{"inspect"});
  // A zero-wide box counts as none: back to the accessibility box.
  Feed(Mouse(InputType::kMouseMoved, kSimButton));
  ASSERT_EQ(sent_.size(), 3u);
  sent_[2].done(hit(0));
  Run();
  EXPECT_EQ(Notes(),
            (std::vector<std::string>{
                "highlight button \"Log in\" 40,700 120x44", "inspect"}));
}

TEST_F(PickerTest, RoutesFollowTheStoredChoiceTheEverythingSessionAndTheCount) {
  const Session a{"s_1", "claude · a", "claude"}, b{"s_2", "pi · b", "pi"};
  struct Case {
    const char* name;
    std::vector<Session> sessions;
    std::optional<std::string> everything;
    std::optional<std::string> stored;  // the route of Notes
    std::optional<std::string> owner;   // Routes::Owner
    std::optional<std::string> shown;   // OwnerOf, the highlight's owner
  } cases[] = {
      {"no session", {}, {}, {}, {}, {}},
      {"one session", {a}, {}, {}, {}, "s_1"},
      {"two sessions", {a, b}, {}, {}, {}, {}},
      {"a route", {a, b}, {}, "s_2", "s_2", "s_2"},
      {"the everything session", {a, b}, "s_1", {}, "s_1", "s_1"},
      {"a route wins over everything", {a, b}, "s_1", "s_2", "s_2", "s_2"},
      {"a route to an ended session", {a, b}, {}, "s_9", {}, {}},
      {"the clipboard with no session",
       {},
       {},
       "clipboard",
       "clipboard",
       "clipboard"},
      {"an everything session that ended", {b}, "s_1", {}, {}, "s_2"},
  };
  for (const Case& c : cases) {
    Routes::Forget("com.example.notes");
    if (c.stored) Routes::Set("com.example.notes", *c.stored);
    known_ = {c.sessions, c.everything};
    auto owner = Routes::Owner("com.example.notes", known_);
    EXPECT_EQ(owner ? std::optional(owner->id) : std::nullopt, c.owner)
        << c.name;
    auto element = AX::ElementAt(kSave, false);
    ASSERT_TRUE(element);
    auto shown = picker_->OwnerOf(*element);
    EXPECT_EQ(shown ? std::optional(shown->id) : std::nullopt, c.shown)
        << c.name;
  }
  // A stored value of the wrong shape reads as empty, and the next change
  // replaces it.
  platform::DefaultsSet("routes", js::NewObject("com.example.notes", 3));
  known_ = {{a, b}, {}};
  EXPECT_FALSE(Routes::Owner("com.example.notes", known_));
  Routes::Set("com.other", "s_1");
  EXPECT_EQ(js::Stringify(platform::DefaultsGet("routes")),
            R"({"com.other":"s_1"})");
}

TEST_F(PickerTest, TwoSessionsAskOnceAndTheAnswerBecomesTheRoute) {
  known_.sessions = {{"s_1", "claude · a", "claude"}, {"s_2", "pi · b", "pi"}};
  Feed(Flags(kOption));
  Notes();
  EXPECT_FALSE(Feed(Mouse(InputType::kLeftMouseDown, kSave)));
  EXPECT_EQ(Notes(), std::vector<std::string>{"choose Notes"});
  chooser_("s_2");
  Run();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(js::Str(sent_[0].params.Get("session")), "s_2");
  Feed(Mouse(InputType::kLeftMouseUp, kSave));
  Feed(Mouse(InputType::kLeftMouseDown, kSave));
  EXPECT_EQ(Notes(), (std::vector<std::string>{"pick", "pick"}));
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(js::Str(sent_[1].params.Get("session")), "s_2");
  // Dismissed: "not sent", and the pick goes without a session.
  Routes::Forget("com.example.notes");
  Feed(Mouse(InputType::kLeftMouseUp, kSave));
  Feed(Mouse(InputType::kLeftMouseDown, kSave));
  chooser_(std::nullopt);
  Run();
  EXPECT_EQ(toasts_, std::vector<std::string>{R"({"text":"not sent"})"});
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_FALSE(sent_[2].params.Has("session"));
}

TEST_F(PickerTest, TheReplyToAPickSaysWhereItWent) {
  known_.sessions = {{"s_1", "claude · a", "claude"}};
  Feed(Flags(kOption));
  struct Case {
    const char* name;
    Result<js::Value> reply;
    std::string toast;
  } cases[] = {
      {"to a session",
       js::Value(js::NewObject("id", "kst_1", "session", "s_1", "label",
                               "claude · a")),
       R"({"label":"claude · a","harness":"claude","lead":"sent to ","id":"kst_1","tag":"button"} near)"},
      {"copied to the clipboard",
       js::Value(js::NewObject("id", "kst_2", "session", "clipboard", "label",
                               "Clipboard")),
       R"({"label":"Clipboard","harness":"clipboard","lead":"copied to ","id":"kst_2","tag":"button"} near)"},
      {"added to the clipboard",
       js::Value(js::NewObject("id", "kst_3", "session", "clipboard", "label",
                               "Clipboard (2)")),
       R"j({"label":"Clipboard (2)","harness":"clipboard","lead":"added to ","id":"kst_3","tag":"button"} near)j"},
      {"a label of no known session",
       js::Value(js::NewObject("id", 4, "label", "gone")),
       R"({"label":"gone","harness":"","lead":"sent to ","id":"","tag":"button"} near)"},
      {"stored but sent nowhere",
       js::Value(js::NewObject("id", "kst_5", "label", js::null)),
       R"({"text":"not sent"} near)"},
      {"not an object", js::Value(true), R"({"text":"not sent"} near)"},
      {"a failure", std::unexpected(Error("Kestrine’s hub isn’t running")),
       R"({"error":"Kestrine’s hub isn’t running"} near)"},
  };
  for (Case& c : cases) {
    toasts_.clear();
    sent_.clear();
    Feed(Mouse(InputType::kLeftMouseDown, kSave));
    Feed(Mouse(InputType::kLeftMouseUp, kSave));
    ASSERT_EQ(sent_.size(), 1u) << c.name;
    EXPECT_EQ(js::Str(sent_[0].params.Get("png")), "iVBOR") << c.name;
    EXPECT_EQ(js::Stringify(js::Get(sent_[0].params.Get("data"), "point")),
              R"({"x":20,"y":20})")
        << c.name;
    sent_[0].done(std::move(c.reply));
    Run();
    EXPECT_EQ(toasts_, std::vector<std::string>{c.toast}) << c.name;
  }
  EXPECT_EQ(log_.back(), "pick button \"Save\" in Notes");
}

TEST_F(PickerTest, ANarratedPickNeverAsksAndCountsItselfInTheRun) {
  known_.sessions = {{"s_1", "claude · a", "claude"}, {"s_2", "pi · b", "pi"}};
  auto run = std::make_shared<FakeRun>();
  run_ = run;
  Feed(Flags(kControl | kOption));
  EXPECT_FALSE(Feed(Mouse(InputType::kLeftMouseDown, kSave)));
  EXPECT_EQ(run->inflight, 1);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(js::Stringify(sent_[0].params.Get("narrate")), "true");
  EXPECT_EQ(sent_[0].params.Get("at"), js::Value(1.8e12));
  EXPECT_FALSE(sent_[0].params.Has("session"));
  EXPECT_EQ(log_.back(), "pick button \"Save\" in Notes (narrating)");
  sent_[0].done(js::Value(js::NewObject("id", "kst_7", "label", js::null)));
  Run();
  EXPECT_EQ(
      toasts_,
      std::vector<std::string>{
          R"({"to":"added to your narration","id":"kst_7","tag":"button"} near)"});
  EXPECT_EQ(run->ended, std::vector<bool>{true});
  EXPECT_EQ(run->inflight, 0);
  // A stored route names the session; a failure ends the pick not ok.
  Routes::Set("com.example.notes", "s_2");
  Feed(Mouse(InputType::kLeftMouseUp, kSave));
  Feed(Mouse(InputType::kLeftMouseDown, kSave));
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(js::Str(sent_[1].params.Get("session")), "s_2");
  sent_[1].done(std::unexpected(Error("hub connection closed")));
  Run();
  EXPECT_EQ(run->ended, (std::vector<bool>{true, false}));
  EXPECT_EQ(toasts_.back(), R"({"error":"hub connection closed"} near)");
}

TEST(PickerHitTest, RectanglesAndLabelsOfHits) {
  struct Case {
    const char* hit;
    std::optional<platform::Rect> rect;
    std::string label;
  } cases[] = {
      {R"({"rect":{"x":1,"y":2,"w":3,"h":4},"role":"Button","name":"OK"})",
       platform::Rect{1, 2, 3, 4}, "Button \"OK\""},
      {R"({"rect":{"x":1,"y":2,"w":0,"h":4},"role":"Button","name":null})",
       std::nullopt, "Button"},
      {R"({"rect":{"x":1,"y":2,"w":3},"name":"only a name"})", std::nullopt,
       "\"only a name\""},
      {R"({"rect":[1,2,3,4],"role":7})", std::nullopt, ""},
      {"null", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const js::Value hit = js::Parse(c.hit).value();
    EXPECT_EQ(Picker::RectOfHit(hit), c.rect) << c.hit;
    EXPECT_EQ(Picker::HitLabel(hit), c.label) << c.hit;
  }
}

}  // namespace
}  // namespace kst::mac
