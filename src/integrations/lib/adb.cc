/*
 * Runs adb as a child process and turns its text output into devices, sizes, activity names and
 * view nodes. Running and parsing are kept apart: PickDevice and DumpUI go through ADB, which
 * yields text or nothing, while the parsers take any text and answer with an empty result when
 * nothing matches. The pieces chain from ADBPath through PickDevice and DumpUI to ParseUIXML,
 * whose flat list feeds NodeAt, WithContents and finally NodeLine.
 */
#include "integrations/lib/adb.h"

#include <re2/re2.h>

#include <filesystem>
#include <set>
#include <system_error>

#include "base/env.h"
#include "integrations/lib/coords.h"
#include "integrations/lib/run.h"
#include "integrations/lib/text.h"
#include "js/number.h"
#include "js/strings.h"
#include "js/value.h"
#include "paths/paths.h"

namespace kst::integrations::lib {
namespace {

using std::chrono::milliseconds;

// Built on first use and never deleted, like the patterns below; several threads may match against
// one const RE2 at once.
const RE2& OverrideSize() {
  static const RE2* re = new RE2(R"(Override size:\s*(\d+)x(\d+))");
  return *re;
}
const RE2& PhysicalSize() {
  static const RE2* re = new RE2(R"(Physical size:\s*(\d+)x(\d+))");
  return *re;
}
// Skips two words after the brace and captures the third, so ActivityRecord{6d1 u0
// com.example/.MainActivity t12} gives com.example/.MainActivity. The name also ends at a closing
// brace when nothing follows it.
const RE2& Resumed() {
  static const RE2* re = new RE2(
      R"((?:mResumedActivity|topResumedActivity|ResumedActivity)[:=]\s*)"
      R"(ActivityRecord\{\S+\s+\S+\s+([^\s}]+))");
  return *re;
}
// The attribute group is lazy so that the last slash of a self-closing tag falls into the third
// group and not into the attributes.
const RE2& NodeTag() {
  static const RE2* re = new RE2(R"(<(/?)node\b([^>]*?)(/?)>)");
  return *re;
}
const RE2& Attribute() {
  // The pattern itself contains a parenthesis followed by a quote, which would end a plain raw
  // string; hence the re delimiter.
  static const RE2* re = new RE2(R"re(([\w-]+)="([^"]*)")re");
  return *re;
}
const RE2& BoundsPattern() {
  static const RE2* re = new RE2(R"(\[(-?\d+),(-?\d+)\]\[(-?\d+),(-?\d+)\])");
  return *re;
}
// The flag must start the text or follow white space, so a longer word that merely ends in -avd
// does not count.
const RE2& AvdName() {
  static const RE2* re = new RE2(R"((?:^|\s)-avd\s+(\S+))");
  return *re;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' ||
         c == '\f';
}

// A run of blanks is one separator, and blanks at either end give no empty fields.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) fields.emplace_back(line.substr(start, i - start));
  }
  return fields;
}

// Writes at most three bytes, so cp must be below 0x10000 and no surrogate. 233 (0xE9) takes the
// middle branch and becomes C3 A9.
void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The named entities in one pass, leftmost first, as a global replace.
std::string UnescapeNamed(std::string_view s) {
  // Replacement text is not scanned again in this pass: &amp;lt; becomes &lt; and stays that way.
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"&amp;", "&"},  {"&lt;", "<"},   {"&gt;", ">"}, {"&quot;", "\""},
      {"&apos;", "'"}, {"&#10;", "\n"}, {"&#13;", ""}};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool replaced = false;
    if (s[i] == '&') {
      for (const auto& [name, text] : kNames) {
        if (s.substr(i, name.size()) == name) {
          out += text;
          i += name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += s[i++];
  }
  return out;
}

// Every &#digits; as one UTF-16 unit.
std::string UnescapeNumeric(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s.substr(i, 2) == "&#") {
      size_t j = i + 2;
      unsigned unit = 0;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        // Reducing at each digit keeps a long digit run from overflowing and gives the same result
        // as reducing the whole number: 128512 ends as 62976 (0xF600).
        unit = (unit * 10 + static_cast<unsigned>(s[j] - '0')) % 65536;
        ++j;
      }
      // Needs at least one digit and the semicolon. Otherwise only the & is copied and scanning
      // resumes right after it, which leaves &#; and &#x41; as they were.
      if (j > i + 2 && j < s.size() && s[j] == ';') {
        AppendUtf8(out, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
        i = j + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

double Area(const Box& b) { return (b.x2 - b.x1) * (b.y2 - b.y1); }

}  // namespace

std::string ADBPath() {
  if (std::string adb = GetEnvText("KESTRINE_ADB"); !adb.empty()) return adb;
  std::vector<std::string> folders;
  const std::string path = GetEnvText("PATH");
  for (size_t start = 0;;) {
    size_t end = path.find(':', start);
    // For the last entry end is npos; the count is then larger than what is left and substr takes
    // the rest.
    folders.push_back(path.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const std::string home = paths::UserHome();
  const std::string bases[] = {
      GetEnvText("ANDROID_HOME"), GetEnvText("ANDROID_SDK_ROOT"),
      home.empty() ? "" : home + "/Library/Android/sdk"};
  for (const std::string& base : bases) {
    if (!base.empty()) folders.push_back(base + "/platform-tools");
  }
  for (const std::string& folder : folders) {
    // An empty PATH entry would otherwise turn into /adb at the root.
    if (folder.empty()) continue;
    const std::string adb = folder + "/adb";
    // With an error code the check does not throw on a folder it cannot read, and the search moves
    // on. Links are followed, so a link to a regular file counts.
    std::error_code ec;
    if (std::filesystem::is_regular_file(adb, ec)) return adb;
  }
  return "";
}

std::optional<std::string> ADB(const std::string& adb, std::string_view serial,
                               const std::vector<std::string>& args,
                               milliseconds timeout) {
  std::vector<std::string> argv;
  // -s has to come before the command. With an empty serial the flag is left out and adb picks the
  // device itself.
  if (!serial.empty()) argv = {"-s", std::string(serial)};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(adb, argv, timeout);
}

std::vector<Device> ParseDevices(std::string_view text) {
  std::vector<Device> devices;
  // Starts behind the first line break, so text without one holds only the header and gives no
  // devices.
  size_t start = text.find('\n');
  while (start != std::string_view::npos) {
    ++start;
    size_t end = text.find('\n', start);
    std::vector<std::string> f = Fields(text.substr(start, end - start));
    if (f.size() >= 2) devices.push_back(Device{f[0], f[1]});
    start = end;
  }
  return devices;
}

DeviceChoice PickDevice(const std::string& adb, std::string_view args) {
  std::vector<Device> online, emulators;
  std::optional<std::string> listed =
      ADB(adb, "", {"devices"}, milliseconds(800));
  // A failed or timed-out adb counts as empty output and so ends as "no-device".
  for (Device& d : ParseDevices(listed.value_or(""))) {
    if (d.state != "device") continue;
    // Copied here before the next line moves d away; the two lines cannot change places.
    if (d.serial.starts_with("emulator-")) emulators.push_back(d);
    online.push_back(std::move(d));
  }
  if (online.empty()) return DeviceChoice{"", std::nullopt, "no-device"};
  const std::vector<Device>& candidates =
      emulators.empty() ? online : emulators;
  std::optional<std::string> avd;
  if (std::string name; RE2::PartialMatch(args, AvdName(), &name)) {
    avd = std::move(name);
  }
  // Asking each emulator costs time, so it happens only when there is a real choice and a name to
  // compare with.
  if (candidates.size() > 1 && avd) {
    for (const Device& d : candidates) {
      std::optional<std::string> out =
          ADB(adb, d.serial, {"emu", "avd", "name"}, milliseconds(500));
      if (!out) continue;
      // The name is the first line of the answer, and Trim takes off a carriage return:
      // "Pixel_7\r\nOK" compares as Pixel_7.
      std::string first = out->substr(0, out->find('\n'));
      if (js::Trim(first) == *avd) return DeviceChoice{d.serial, avd, ""};
    }
  }
  // Reached with a single candidate, no -avd, or no match. avd still carries the name from the
  // command line, even if no device confirmed it.
  return DeviceChoice{candidates.front().serial, avd, ""};
}

std::optional<Size> ParseWmSize(std::string_view text) {
  std::string w, h;
  // The override is searched for in the whole text first, so it wins even when its line comes
  // after the physical size.
  if (RE2::PartialMatch(text, OverrideSize(), &w, &h) ||
      RE2::PartialMatch(text, PhysicalSize(), &w, &h)) {
    return Size{JsNumber(w), JsNumber(h)};
  }
  return std::nullopt;
}

std::optional<std::string> ParseResumed(std::string_view text) {
  std::string name;
  if (RE2::PartialMatch(text, Resumed(), &name)) return name;
  return std::nullopt;
}

std::optional<std::string> DumpUI(const std::string& adb,
                                  std::string_view serial,
                                  milliseconds timeout) {
  // The tool prints a notice after the XML: cutting the direct output
  // spares a file on the device.
  if (std::optional<std::string> out =
          ADB(adb, serial, {"exec-out", "uiautomator", "dump", "/dev/tty"},
              timeout)) {
    size_t begin = out->find("<?xml");
    size_t end = out->rfind("</hierarchy>");
    // Output with only one of the markers, or with them in the wrong order, is no usable tree and
    // falls through to the file. 12 is the length of the closing tag.
    if (begin != std::string::npos && end != std::string::npos && begin < end) {
      return out->substr(begin, end + 12 - begin);
    }
  }
  // When the dump fails, returning here keeps cat from reading a file left by an earlier dump.
  if (!ADB(adb, serial,
           {"shell", "uiautomator", "dump", "/sdcard/kestrine-ui.xml"},
           timeout)) {
    return std::nullopt;
  }
  return ADB(adb, serial, {"exec-out", "cat", "/sdcard/kestrine-ui.xml"},
             milliseconds(800));
}

std::string Unescape(std::string_view value) {
  // Named entities go first, so &amp;#65; becomes &#65; and then A. It also lets &#13; be dropped
  // before the numeric pass could turn it into a carriage return.
  return UnescapeNumeric(UnescapeNamed(value));
}

std::vector<UINode> ParseUIXML(std::string_view xml) {
  std::vector<UINode> nodes;
  int depth = 0;
  re2::StringPiece rest(xml.data(), xml.size());
  re2::StringPiece close, attrs, self_close;
  // Each match moves rest past the tag, so whatever stands between node tags is ignored.
  while (RE2::FindAndConsume(&rest, NodeTag(), &close, &attrs, &self_close)) {
    if (!close.empty()) {
      // A stray closing tag must not take later nodes above the top.
      if (depth > 0) --depth;
      continue;
    }
    UINode node;
    node.depth = depth;
    re2::StringPiece a = attrs;
    std::string name, value;
    std::string bounds;
    bool have_bounds = false;
    while (RE2::FindAndConsume(&a, Attribute(), &name, &value)) {
      std::string text = Unescape(value);
      if (name == "class")
        node.class_name = std::move(text);
      else if (name == "resource-id")
        node.resource_id = std::move(text);
      else if (name == "text")
        node.text = std::move(text);
      else if (name == "content-desc")
        node.desc = std::move(text);
      else if (name == "package")
        node.package = std::move(text);
      else if (name == "clickable")
        node.clickable = text == "true";
      else if (name == "bounds") {
        bounds = std::move(text);
        have_bounds = true;
      }
    }
    // Read after the attribute loop, so the last bounds attribute counts. A value such as [1,2]
    // does not match and leaves the node without bounds.
    std::string x1, y1, x2, y2;
    if (have_bounds &&
        RE2::PartialMatch(bounds, BoundsPattern(), &x1, &y1, &x2, &y2)) {
      node.bounds = Box{JsNumber(x1), JsNumber(y1), JsNumber(x2), JsNumber(y2)};
    }
    nodes.push_back(std::move(node));
    // The node got its own depth above; only an open tag makes the nodes after it children.
    if (self_close.empty()) ++depth;
  }
  return nodes;
}

std::optional<UINode> NodeAt(const std::vector<UINode>& nodes, double x,
                             double y) {
  const UINode* best = nullptr;
  double best_area = 0;
  for (const UINode& n : nodes) {
    if (!n.bounds) continue;
    const Box& b = *n.bounds;
    // Left and top edges belong to the node, right and bottom do not, so neighbours sharing an
    // edge never both hold a pixel. A NaN coordinate fails the test too.
    if (!(b.x1 <= x && x < b.x2 && b.y1 <= y && y < b.y2)) continue;
    const double area = Area(b);
    if (!(area > 0)) continue;
    // The comparisons are strict, so on equal area and depth the node found first stays.
    if (!best || area < best_area ||
        (area == best_area && n.depth > best->depth)) {
      best = &n;
      best_area = area;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<UINode> WithContents(const std::optional<UINode>& node,
                                   const std::vector<UINode>& nodes) {
  if (!node || !node->text.empty() || !node->desc.empty() || !node->bounds) {
    return node;
  }
  const Box& outer = *node->bounds;
  std::vector<std::string> labels;
  std::set<std::string> seen;
  // The list may include the node itself; having no label, it adds nothing.
  for (const UINode& n : nodes) {
    if (!n.bounds) continue;
    const Box& b = *n.bounds;
    if (!(b.x1 >= outer.x1 && b.y1 >= outer.y1 && b.x2 <= outer.x2 &&
          b.y2 <= outer.y2)) {
      continue;
    }
    const std::string& label = n.text.empty() ? n.desc : n.text;
    // The set only detects repeats; the vector keeps document order.
    if (label.empty() || !seen.insert(label).second) continue;
    labels.push_back(label);
  }
  if (labels.empty()) return node;
  UINode copy = *node;
  if (labels.size() > 4) labels.resize(4);
  copy.contains = std::move(labels);
  return copy;
}

std::string NodeLine(const UINode& node) {
  std::vector<std::string> parts;
  parts.push_back(node.class_name.empty() ? "view" : node.class_name);
  if (!node.resource_id.empty()) parts.push_back("id " + node.resource_id);
  if (!node.text.empty()) {
    // The limit counts UTF-16 units, not bytes. Contained labels below get a shorter one, 40.
    parts.push_back("text " + Quote(js::Slice(node.text, 0, 120)));
  }
  if (!node.desc.empty()) {
    parts.push_back("desc " + Quote(js::Slice(node.desc, 0, 120)));
  }
  if (!node.contains.empty()) {
    std::string line = "contains";
    for (const std::string& label : node.contains) {
      line += " " + Quote(js::Slice(label, 0, 40));
    }
    parts.push_back(std::move(line));
  }
  if (node.bounds) {
    const Box& b = *node.bounds;
    parts.push_back("bounds [" + js::NumberString(b.x1) + "," +
                    js::NumberString(b.y1) + "][" + js::NumberString(b.x2) +
                    "," + js::NumberString(b.y2) + "]");
  }
  if (!node.package.empty()) parts.push_back("package " + node.package);
  std::string line;
  for (const std::string& part : parts) {
    if (!line.empty()) line += "  ";
    line += part;
  }
  return line;
}

}  // namespace kst::integrations::lib
