// The app-pick data: the cuts, the ancestor walk and where each member
// comes from.
#include <gtest/gtest.h>

#include <string>

#include "mac/app/picking/ax.h"
#include "mac/platform/headless/world.h"
#include "mac/platform/json_lines.h"

namespace kst::mac {
namespace {

// Installs a made-up desktop and checks the data collected for the element at a point in it. Each
// test writes its apps, windows and elements as JSON, which Use parses and installs as the
// headless world; At looks up the element at a point in that world and collects its data, and Line
// turns a value into JSON text to compare. The world lives outside the fixture object, so Use has
// to run before At, and the destructor puts an empty world back for the next test.
class PickDataTest : public ::testing::Test {
 protected:
  ~PickDataTest() override { headless::SetWorld(headless::World{}); }
  static void Use(const std::string& json) {
    auto world = headless::ParseWorld(json);
    ASSERT_TRUE(world) << world.error().message();
    headless::SetWorld(std::move(*world));
  }
  // The pick data of the element at a point, as one JSON line.
  static js::Object At(double x, double y) {
    auto element = AX::ElementAt({x, y}, true);
    EXPECT_TRUE(element) << x << "," << y;
    // A gtest ASSERT can't stand in a function that returns a value, so a miss is recorded by
    // EXPECT_TRUE and an empty object keeps the caller's lookups going.
    return element ? AX::PickData(*element) : js::NewObject();
  }
  static std::string Line(const js::Value& v) { return platform::JsonLine(v); }
};

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// An element in a 10 x 10 cell at column `x`.
std::string Cell(int x, const std::string& members) {
  // The frame is 10 wide, so cells spaced ten apart don't overlap and x + 1 picks exactly one: 11
  // lies in the cell at 10.
  return R"({"frame": {"x": )" + std::to_string(x) +
         R"(, "y": 0, "w": 10, "h": 10}, )" + members + "}";
}

TEST_F(PickDataTest, TextValueAndNameCuts) {
  // The accent is a combining mark, so `e` takes three UTF-8 bytes. 300 of them are 900 bytes and
  // 600 code points and still pass whole, so the limit has to count characters as a reader sees
  // them.
  const std::string e = "e\xCC\x81";  // one character, two code points
  Use(R"({"accessibility": [{"pid": 2000, "children": [)" +
      Cell(0,
           R"("AXRole": "AXTextArea", "AXValue": ")" + Repeat(e, 300) + "\"") +
      "," +
      Cell(10,
           R"("AXRole": "AXTextArea", "AXValue": ")" + Repeat(e, 301) + "\"") +
      "," + Cell(20, R"("AXRole": "AXTextField", "AXValue": "   ")") + "," +
      Cell(30, R"("AXRole": "AXTextField", "AXValue": "")") + "," +
      Cell(40, R"("AXRole": "AXSlider", "AXValue": 0.25)") + "," +
      Cell(50, R"("AXRole": "AXCheckBox", "AXValue": false)") + "," +
      Cell(60, R"("AXRole": "AXImage", "AXValue": {"x": 1, "y": 2})") + "," +
      Cell(70, R"("AXRole": "AXButton", "AXTitle": ")" + Repeat("n", 250) +
                   R"(", "AXHelp": ")" + Repeat("h", 301) +
                   R"(", "AXIdentifier": ")" + Repeat("i", 301) +
                   R"(", "children": [{"AXRole": "AXButton", "AXTitle": ")" +
                   Repeat("c", 50) + "\"}]") +
      "]}]})");
  struct Case {
    double x;
    std::string text, value;  // members as JSON, "undefined" when absent
    bool cut;
  };
  // 301 characters come back as the first 300 with textCut set; at 300 the flag is left out rather
  // than false. Blank text is kept, empty text is not. The number and the boolean go to `value`
  // instead of `text`, and the object in the cell at 60 gives neither.
  const Case cases[] = {
      {1, "\"" + Repeat(e, 300) + "\"", "undefined", false},
      {11, "\"" + Repeat(e, 300) + "\"", "undefined", true},
      {21, "\"   \"", "undefined", false},
      {31, "undefined", "undefined", false},
      {41, "undefined", "0.25", false},
      {51, "undefined", "false", false},
      {61, "undefined", "undefined", false},
  };
  for (const Case& c : cases) {
    js::Object data = At(c.x, 5);
    auto member = [&](const char* key) {
      return data.Has(key) ? Line(data.Get(key)) : std::string("undefined");
    };
    EXPECT_EQ(member("text"), c.text) << c.x;
    EXPECT_EQ(member("value"), c.value) << c.x;
    EXPECT_EQ(member("textCut"), c.cut ? "true" : "undefined") << c.x;
  }
  js::Object named = At(71, 5);
  // The limits differ by member: a name of 250 is cut to 200 and a help text of 301 to 300, but an
  // identifier of 301 stays whole. A child's label cuts its name at 40, so 50 letters lose ten.
  EXPECT_EQ(named.Get("name").AsString(), Repeat("n", 200));
  EXPECT_EQ(named.Get("help").AsString(), Repeat("h", 300));
  EXPECT_EQ(named.Get("identifier").AsString(), Repeat("i", 301));
  EXPECT_EQ(Line(named.Get("children")),
            "[\"button \\\"" + Repeat("c", 40) + "\\\"\"]");
}

TEST_F(PickDataTest, AncestorsAreTheEightNearestListedOnesOutermostFirst) {
  // A1 (the parent) to A10, with unnamed groups between them that are not
  // listed; named groups are.
  std::string open, close;
  // Counting down puts A10 outermost and A1 innermost, as each round opens inside the one before.
  // Even numbers are groups and odd ones lists. A round opens two objects and their two child
  // arrays, and `close` must end the same four.
  for (int i = 10; i >= 1; --i) {
    const std::string role = i % 2 == 0 ? "AXGroup" : "AXList";
    open += R"({"AXRole": ")" + role + R"(", "AXTitle": "A)" +
            std::to_string(i) +
            R"(", "children": [{"AXRole": "AXGroup", "children": [)";
    close += "]}]}";
  }
  std::string children;
  for (int i = 0; i < 20; ++i) {
    children += std::string(i ? "," : "") + R"({"AXRole": "AXRow"})";
  }
  Use(R"({"accessibility": [{"pid": 2001, "children": [
    {"AXRole": "AXWindow", "AXTitle": "Main", "frame": {"x": 0, "y": 0, "w": 500, "h": 500},
     "children": [)" +
      open + Cell(0, R"("AXRole": "AXTable", "children": [)" + children + "]") +
      close + R"(]}]}]})");
  js::Object data = At(5, 5);
  EXPECT_EQ(Line(data.Get("ancestors")),
            R"(["group \"A8\"","list \"A7\"","group \"A6\"","list \"A5\"",)"
            R"("group \"A4\"","list \"A3\"","group \"A2\"","list \"A1\""])");
  // Twenty rows go in and twelve come out: the list of children has a limit of its own.
  EXPECT_EQ(data.Get("children").AsArray().size(), 12u);
  EXPECT_EQ(Line(data.Get("windowRect")), R"({"h":500,"w":500,"x":0,"y":0})");
  EXPECT_EQ(data.Get("window").AsString(), "Main");
  EXPECT_EQ(data.Get("title").AsString(), "Main");
}

TEST_F(PickDataTest, WindowsAddressesSimulatorScreensAndRectangles) {
  Use(R"({
    "screens": [{"x": 0, "y": 0, "w": 1440, "h": 900}],
    "processes": [{"pid": 2002, "name": "Preview", "bundleId": "com.apple.Preview"},
                  {"pid": 2003, "name": "Simulator",
                   "bundleId": "com.apple.iphonesimulator"}],
    "accessibility": [
      {"pid": 2002, "children": [
        {"AXRole": "AXWindow", "AXTitle": "Report", "AXDocument": "file:///r.pdf",
         "frame": {"x": 10.9, "y": -0.5, "w": 300, "h": 300}, "children": [
          {"AXRole": "AXButton", "frame": {"x": 20, "y": 20, "w": 10, "h": 10},
           "AXURL": {"url": "https://own.example/"}}]},
        {"AXRole": "AXWindow", "AXTitle": "No frame", "children": [
          {"AXRole": "AXButton", "AXURL": {"url": "https://own.example/"},
           "frame": {"x": 400, "y": 0, "w": 10, "h": 10}},
          {"AXRole": "AXButton", "frame": {"x": 420, "y": 0, "w": 1e300, "h": 10}}]}]},
      {"pid": 2003, "children": [
        {"AXRole": "AXWindow", "frame": {"x": 0, "y": 400, "w": 400, "h": 500}, "children": [
          {"AXRole": "AXGroup", "frame": {"x": 10, "y": 410, "w": 380, "h": 480}, "children": [
            {"AXRole": "AXGroup", "frame": {"x": 20, "y": 420, "w": 360, "h": 460}, "children": [
              {"AXRole": "AXButton", "frame": {"x": 30, "y": 430, "w": 10, "h": 10}}]}]},
          {"AXRole": "AXButton", "frame": {"x": 390, "y": 880, "w": 5, "h": 5}}]}]}
    ]})");
  // The window's document is the address; the element's own comes last.
  js::Object in_doc = At(25, 25);
  EXPECT_EQ(in_doc.Get("url").AsString(), "file:///r.pdf");
  // Fractions are dropped toward zero: 10.9 becomes 10 and -0.5 becomes 0, where rounding down
  // would give -1.
  EXPECT_EQ(Line(in_doc.Get("windowRect")),
            R"({"h":300,"w":300,"x":10,"y":0})");
  EXPECT_EQ(Line(in_doc.Get("app")),
            R"({"bundleId":"com.apple.Preview","name":"Preview","pid":2002})");
  EXPECT_EQ(Line(in_doc.Get("screen")), R"({"h":900,"w":1440})");
  EXPECT_FALSE(in_doc.Has("screenRect"));
  // This window has neither a document nor a frame, so the button's own AXURL is used and
  // windowRect is left out.
  EXPECT_EQ(At(405, 5).Get("url").AsString(), "https://own.example/");
  EXPECT_FALSE(At(405, 5).Has("windowRect"));
  EXPECT_EQ(At(405, 5).Get("window").AsString(), "No frame");
  // A size no integer holds leaves the rectangle out.
  EXPECT_FALSE(At(425, 5).Has("rect"));

  // A window picked itself, with and without a frame.
  js::Object window = At(12, 1);
  // The point 12, 1 lies outside the button at 20, 20, so the hit is the window itself, which then
  // gives its own title as `window`.
  EXPECT_EQ(window.Get("window").AsString(), "Report");
  EXPECT_EQ(Line(window.Get("rect")), R"({"h":300,"w":300,"x":10,"y":0})");
  EXPECT_EQ(Line(window.Get("ancestors")), "[]");

  // In the Simulator, the device screen is the outermost ancestor below
  // the window, or the element itself right below it.
  EXPECT_EQ(Line(At(35, 435).Get("screenRect")),
            R"({"h":480,"role":"AXGroup","w":380,"x":10,"y":410})");
  // The group ends at x = 390, so this point misses it and finds the button placed directly in the
  // window.
  EXPECT_EQ(Line(At(391, 881).Get("screenRect")),
            R"({"h":5,"role":"AXButton","w":5,"x":390,"y":880})");
}

TEST_F(PickDataTest, AnElementThatReadsNothing) {
  // The frame still lets the point find the element, but its attributes can't be read, so the
  // title is missing and the role falls back to AXUnknown. The world lists no process 2004, hence
  // the name "?" and the empty bundle id.
  Use(R"({"accessibility": [{"pid": 2004, "children": [
    {"AXRole": "AXButton", "AXTitle": "x", "unreadable": true,
     "frame": {"x": 0, "y": 0, "w": 10, "h": 10}}]}]})");
  EXPECT_EQ(
      Line(At(5, 5)),
      R"({"ancestors":[],"app":{"bundleId":"","name":"?","pid":2004},"kind":"app","role":"AXUnknown","tag":"unknown"})");
}

TEST_F(PickDataTest, AWebAreaAncestorGivesTheAddressAndTheDomMembers) {
  // Both web areas enclose the buttons. The inner one's address is a plain string, so it is passed
  // over for the outer one's URL object, which in turn goes before the window's AXDocument.
  Use(R"({"accessibility": [{"pid": 2005, "children": [
    {"AXRole": "AXWindow", "AXDocument": "file:///doc", "children": [
      {"AXRole": "AXWebArea", "AXURL": {"url": "https://outer.example/"}, "children": [
        {"AXRole": "AXWebArea", "AXURL": "https://inner.example/", "children": [
          {"AXRole": "AXButton", "AXDOMClassList": [], "AXDOMIdentifier": " go ",
           "frame": {"x": 0, "y": 0, "w": 10, "h": 10}},
          {"AXRole": "AXButton", "AXDOMClassList": ["a", 1],
           "frame": {"x": 10, "y": 0, "w": 10, "h": 10}}]}]}]}]}]})");
  js::Object first = At(5, 5);
  // The nearest page whose address reads as an address; text is no
  // address here.
  EXPECT_EQ(first.Get("url").AsString(), "https://outer.example/");
  // The identifier loses its outer spaces and the empty class list is left out, so `id` is the
  // only member.
  EXPECT_EQ(Line(first.Get("dom")), R"({"id":"go"})");
  // A class list with a number in it does not read; nothing is left.
  EXPECT_FALSE(At(15, 5).Has("dom"));
}

}  // namespace
}  // namespace kst::mac
