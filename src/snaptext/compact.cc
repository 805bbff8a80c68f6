#include "snaptext/compact.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "js/json.h"
#include "js/strings.h"
#include "share/inline_data.h"
#include "snaptext/chars.h"
#include "snaptext/html.h"
#include "snaptext/prune_css.h"
#include "snaptext/string_set.h"

namespace kst::snaptext {
namespace {

using ViewSet = std::unordered_set<std::string_view>;

constexpr int64_t kChunkUnits = 20000;
constexpr int64_t kSvgMinUnits = 200;

// Every character is a word character or '-'.
bool WordsOrDashes(std::string_view s) {
  for (char c : s) {
    if (!IsWordChar(c) && c != '-') return false;
  }
  return true;
}

// `name` is `prefix` followed by word characters or '-' only.
bool PrefixedName(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && WordsOrDashes(name.substr(prefix.size()));
}

const ViewSet& AlwaysKept() {
  static const ViewSet set = {"class", "style", "role",   "alt",
                              "title", "lang",  "dir",    "hidden",
                              "inert", "open",  "popover"};
  return set;
}

// aria- attributes that name other elements by id: the ids are dropped
// unless used, so these would point nowhere.
const ViewSet& AriaReferences() {
  static const ViewSet set = {"aria-labelledby", "aria-describedby",
                              "aria-controls",   "aria-owns",
                              "aria-flowto",     "aria-activedescendant",
                              "aria-details",    "aria-errormessage"};
  return set;
}

const ViewSet& HtmlAttrs() {
  static const ViewSet set = {
      "src",         "width",    "height",   "type",     "name",
      "placeholder", "value",    "checked",  "selected", "disabled",
      "readonly",    "required", "multiple", "for",      "label",
      "min",         "max",      "step",     "rows",     "cols",
      "size",        "colspan",  "rowspan",  "span",     "start",
      "reversed",    "controls", "poster",   "align",    "valign",
      "bgcolor",     "color",    "face",     "border",   "cellpadding",
      "cellspacing", "nowrap",   "wrap"};
  return set;
}

const ViewSet& SvgAttrs() {
  static const ViewSet set = {"viewbox",
                              "preserveaspectratio",
                              "d",
                              "x",
                              "y",
                              "x1",
                              "y1",
                              "x2",
                              "y2",
                              "cx",
                              "cy",
                              "r",
                              "rx",
                              "ry",
                              "fx",
                              "fy",
                              "width",
                              "height",
                              "points",
                              "transform",
                              "opacity",
                              "visibility",
                              "display",
                              "overflow",
                              "href",
                              "xlink:href",
                              "offset",
                              "pathlength",
                              "spreadmethod",
                              "refx",
                              "refy",
                              "markerwidth",
                              "markerheight",
                              "orient",
                              "filter",
                              "in",
                              "in2",
                              "result",
                              "mode",
                              "values",
                              "type",
                              "stddeviation",
                              "operator",
                              "k1",
                              "k2",
                              "k3",
                              "k4",
                              "dx",
                              "dy",
                              "rotate",
                              "textlength",
                              "lengthadjust",
                              "startoffset",
                              "method",
                              "spacing",
                              "side",
                              "tablevalues",
                              "slope",
                              "intercept",
                              "amplitude",
                              "exponent",
                              "basefrequency",
                              "numoctaves",
                              "seed",
                              "stitchtiles",
                              "scale",
                              "xchannelselector",
                              "ychannelselector",
                              "radius",
                              "surfacescale",
                              "diffuseconstant",
                              "specularconstant",
                              "specularexponent",
                              "kernelmatrix",
                              "order",
                              "divisor",
                              "bias",
                              "targetx",
                              "targety",
                              "edgemode",
                              "azimuth",
                              "elevation",
                              "pointsatx",
                              "pointsaty",
                              "pointsatz",
                              "limitingconeangle",
                              "crossorigin",
                              "xmlns",
                              "xmlns:xlink"};
  return set;
}

bool InSvgTable(std::string_view name) {
  if (SvgAttrs().contains(name)) return true;
  static constexpr std::array<std::string_view, 7> kOwners = {
      "gradient", "pattern",   "clippath", "mask",
      "marker",   "primitive", "filter"};
  for (std::string_view owner : kOwners) {
    if (name.starts_with(owner)) {
      const std::string_view rest = name.substr(owner.size());
      if (rest == "units" || rest == "transform") return true;
    }
  }
  static constexpr std::array<std::string_view, 25> kPrefixes = {
      "fill",      "stroke",   "stop",      "font",      "text",
      "clip",      "mask",     "marker",    "flood",     "lighting",
      "color",     "dominant", "alignment", "letter",    "word",
      "paint",     "vector",   "shape",     "image",     "mix",
      "isolation", "baseline", "writing",   "direction", "unicode"};
  for (std::string_view prefix : kPrefixes) {
    if (PrefixedName(name, prefix)) return true;
  }
  return false;
}

// `s` lowered into `buf`, which is reused between calls.
std::string_view Lowered(std::string& buf, std::string_view s) {
  buf.assign(s);
  for (char& c : buf) c = AsciiLower(c);
  return buf;
}

// The target of every `url(#name)` in `text` (white space and a quote
// allowed before the '#').
void AddUrlTargets(std::string_view text, StringSet& out) {
  for (size_t at = text.find("url("); at != std::string_view::npos;
       at = text.find("url(", at + 4)) {
    size_t i = at + 4;
    while (i < text.size() && IsHtmlSpace(text[i])) ++i;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
    if (i >= text.size() || text[i] != '#') continue;
    const size_t from = ++i;
    while (i < text.size() && text[i] != '"' && text[i] != '\'' &&
           text[i] != ')' && !IsHtmlSpace(text[i])) {
      ++i;
    }
    if (i > from) out.emplace(text.substr(from, i - from));
  }
}

// The name of every `attr(name)` in `text`, in lower case.
void AddAttrNames(std::string_view text, StringSet& out) {
  for (size_t at = text.find("attr("); at != std::string_view::npos;
       at = text.find("attr(", at + 5)) {
    size_t i = at + 5;
    while (i < text.size() && IsHtmlSpace(text[i])) ++i;
    const size_t from = i;
    while (i < text.size() && (IsWordChar(text[i]) || text[i] == '-')) ++i;
    if (i > from) out.insert(AsciiLowered(text.substr(from, i - from)));
  }
}

// Appends `text` with every comment ("<!--" up to the first "-->") cut out.
void AppendWithoutComments(std::string& out, std::string_view text) {
  size_t at = text.find("<!--");
  while (at != std::string_view::npos) {
    const size_t close = text.find("-->", at + 4);
    if (close == std::string_view::npos) break;
    out.append(text.substr(0, at));
    text.remove_prefix(close + 3);
    at = text.find("<!--");
  }
  out.append(text);
}

// Appends an attribute value for writing between double quotes: a double
// quote of a value that had other quotes (or none) would end it early and
// turn the rest of the value into attributes.
void AppendQuoted(std::string& out, std::string_view value) {
  for (size_t at = value.find('"'); at != std::string_view::npos;
       at = value.find('"')) {
    out.append(value.substr(0, at));
    out += "&quot;";
    value.remove_prefix(at + 1);
  }
  out.append(value);
}

// Appends an attribute as ` name="value"`, or ` name` when it has no value.
void AppendAttr(std::string& out, const Attr& a) {
  out += ' ';
  out += a.name;
  if (a.set) {
    out += "=\"";
    AppendQuoted(out, a.value);
    out += '"';
  }
}

// The attribute text holds white space followed by data-kst-ghost.
bool IsGhost(std::string_view attrs) {
  for (size_t at = attrs.find("data-kst-ghost"); at != std::string_view::npos;
       at = attrs.find("data-kst-ghost", at + 1)) {
    if (at > 0 && IsHtmlSpace(attrs[at - 1])) return true;
  }
  return false;
}

Node* FirstChild(const Node& n, std::string_view tag) {
  for (Node* child : n.children) {
    if (child->tag == tag) return child;
  }
  return nullptr;
}

std::string_view Content(std::string_view text, const Node& n) {
  return text.substr(static_cast<size_t>(n.open_end),
                     static_cast<size_t>(n.close_start - n.open_end));
}

// What one walk over the document collects.
struct Collected {
  DocumentNames names;
  StringSet referenced_ids;
  std::vector<const Node*> document_styles;
  std::string template_css;
  std::string inline_style;
  js::Value meta;
};

Collected Collect(std::string_view text, const Node& root) {
  Collected c;
  c.names.types.emplace("kst-html");
  c.names.types.emplace("kst-body");
  // Nodes with a template among their ancestors: the walk visits parents
  // first, so one lookup of the parent answers for each node.
  std::unordered_set<const Node*> in_template;
  std::string lower;
  Walk(root, [&](const Node& node) {
    const Node& parent = *node.parent;
    const bool templated =
        parent.tag == "template" || in_template.contains(&parent);
    if (templated) in_template.insert(&node);
    if (!c.names.types.contains(node.tag)) c.names.types.insert(node.tag);

    if (node.tag == "script" &&
        node.attrs.find("id=\"kestrine-snapshot\"") != std::string_view::npos) {
      if (Result<js::Value> meta = js::Parse(Content(text, node))) {
        c.meta = std::move(*meta);
      }
    } else if (node.tag == "style") {
      if (templated) {
        c.template_css.append(Content(text, node));
        c.template_css += '\n';
      } else {
        c.document_styles.push_back(&node);
      }
    }

    for (const Attr& a : AttrsOf(node.attrs)) {
      const std::string_view name = Lowered(lower, a.name);
      if (!c.names.attrs.contains(name)) c.names.attrs.emplace(name);
      if (!a.set) continue;
      const std::string value = Unentity(a.value);
      if (name == "id") {
        c.names.ids.insert(value);
      } else if (name == "class") {
        for (size_t i = 0; i < value.size();) {
          if (IsHtmlSpace(value[i])) {
            ++i;
            continue;
          }
          size_t j = i;
          while (j < value.size() && !IsHtmlSpace(value[j])) ++j;
          c.names.classes.insert(value.substr(i, j - i));
          i = j;
        }
      } else if (name == "style") {
        c.inline_style += value;
        c.inline_style += ';';
      } else if (name == "for") {
        c.referenced_ids.insert(value);
      } else if ((name == "href" || name == "xlink:href") &&
                 value.starts_with('#')) {
        c.referenced_ids.insert(value.substr(1));
      }
      AddUrlTargets(value, c.referenced_ids);
    }
  });
  return c;
}

// A distinct large SVG rendering and how often it occurs.
struct SvgUse {
  std::string out;
  int64_t n = 0;
};

// Where a large SVG stood in the rendered body. Kept beside the text rather
// than as a marker inside it, so that nothing a page contains can pass for
// one.
struct SvgRef {
  size_t offset;
  size_t use;
};

class Renderer {
 public:
  Renderer(std::string_view text, const StringSet& used_attrs,
           const StringSet& used_ids, const StringSet& referenced_ids)
      : text_(text),
        used_attrs_(used_attrs),
        used_ids_(used_ids),
        referenced_ids_(referenced_ids) {}
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Renders `top` and its subtree. Iterative: the page decides how deep
  // elements nest.
  void Render(Node& top) {
    // The rendering is seldom longer than the text it comes from, and the
    // pages of the reservation that it never reaches are never touched.
    body_.reserve(text_.size());
    Enter(top, false);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      Node& node = *f.node;
      if (f.next == node.children.size()) {
        AppendText(f.prev_end, node.close_start);
        CloseTag(node);
        const size_t mark = f.mark;
        stack_.pop_back();
        Finish(node, mark);
        continue;
      }
      Node& child = *node.children[f.next++];
      child.svg = node.svg || child.tag == "svg";
      AppendText(f.prev_end, child.start);
      f.prev_end = child.end;
      const bool templated = f.templated;
      Enter(child, templated);  // may grow the stack: `f` is not used after
    }
  }

  // Cuts the first doctype declaration out of the rendered text.
  void CutDoctype() {
    size_t at = 0;
    for (at = body_.find("<!"); at != std::string::npos;
         at = body_.find("<!", at + 1)) {
      if (StartsWithIgnoreCase(std::string_view(body_).substr(at),
                               "<!doctype")) {
        break;
      }
    }
    if (at == std::string::npos) return;
    const size_t gt = body_.find('>', at);
    if (gt == std::string::npos) return;
    const size_t cut = gt + 1 - at;
    body_.erase(at, cut);
    for (SvgRef& ref : refs_) {
      if (ref.offset >= at + cut) {
        ref.offset -= cut;
      } else if (ref.offset > at) {
        ref.offset = at;
      }
    }
  }

  // Appends the rendered text with each large SVG written back: whole when
  // it occurs once; the first of a repeated one numbered as an icon, the
  // others as references to that icon. Returns the number of references.
  int64_t ResolveInto(std::string& out) const {
    int64_t repeats = 0;
    std::vector<int64_t> icon(uses_.size(), 0);
    int64_t next_icon = 1;
    size_t copied = 0;
    for (const SvgRef& ref : refs_) {
      out.append(body_, copied, ref.offset - copied);
      copied = ref.offset;
      const SvgUse& use = uses_[ref.use];
      if (use.n == 1) {
        out += use.out;
      } else if (icon[ref.use] == 0) {
        icon[ref.use] = next_icon++;
        out += fmt::format("<svg data-kst-icon=\"{}\"", icon[ref.use]);
        out.append(use.out, 4);
      } else {
        out +=
            fmt::format("<svg data-kst-same-as=\"{}\"></svg>", icon[ref.use]);
        ++repeats;
      }
    }
    out.append(body_, copied);
    return repeats;
  }

  // An upper bound of the size of what ResolveInto appends.
  size_t ResolvedSize() const {
    size_t size = body_.size();
    for (const SvgRef& ref : refs_) size += uses_[ref.use].out.size() + 24;
    return size;
  }

  int64_t attrs_dropped() const { return attrs_dropped_; }

 private:
  struct Frame {
    Node* node;
    size_t next;       // the next child to write
    int64_t prev_end;  // end of the previous child, or open_end
    bool templated;    // the children lie inside a template
    size_t mark;       // where the node's rendering begins in body_
  };

  static bool Hidden(const Node& n, bool templated) {
    return n.tag == "script" || n.tag == "meta" || n.tag == "title" ||
           (n.tag == "link" && !n.svg) || (n.tag == "style" && !templated);
  }

  // Writes the node's open tag, and all of it when it has no children to
  // visit; otherwise leaves a frame for them.
  void Enter(Node& n, bool templated) {
    if (Hidden(n, templated)) return;
    const size_t mark = body_.size();
    OpenTag(n);
    if (n.open_end == n.end) {
      Finish(n, mark);
      return;
    }
    if (IsRawTextTag(n.tag)) {
      body_.append(Content(text_, n));
      CloseTag(n);
      Finish(n, mark);
      return;
    }
    stack_.push_back(
        {&n, 0, n.open_end, templated || n.tag == "template", mark});
  }

  void OpenTag(const Node& n) {
    body_ += '<';
    body_ += n.tag;
    const bool ghost = IsGhost(n.attrs);
    for (const Attr& a : AttrsOf(n.attrs)) {
      const std::string_view name = Lowered(lower_, a.name);
      // Hidden by the ghost rule in the head instead.
      if (ghost && name == "style" && a.value == "display:none!important") {
        continue;
      }
      if (!Keep(name, a, n.svg)) {
        ++attrs_dropped_;
        continue;
      }
      AppendAttr(body_, a);
    }
    // Inside an SVG a browser reads a tag without its "/" as one that stays
    // open, so the elements after it would become its children.
    const bool self_closed =
        n.svg && n.open_end == n.end &&
        text_.substr(0, static_cast<size_t>(n.open_end)).ends_with("/>");
    body_ += self_closed ? "/>" : ">";
  }

  bool Keep(std::string_view name, const Attr& a, bool svg) const {
    if (used_attrs_.contains(name)) return true;
    if (name == "id") {
      const std::string id = Unentity(a.value);
      return used_ids_.contains(id) || referenced_ids_.contains(id);
    }
    if (KeepsAny(name)) return true;
    return svg ? InSvgTable(name) : HtmlAttrs().contains(name);
  }

  void CloseTag(const Node& n) {
    body_ += "</";
    body_ += n.tag;
    body_ += '>';
  }

  void AppendText(int64_t from, int64_t to) {
    AppendWithoutComments(body_, text_.substr(static_cast<size_t>(from),
                                              static_cast<size_t>(to - from)));
  }

  // An outermost SVG whose rendering is large is taken out of the text and
  // counted; what stands in its place is settled by ResolveInto.
  void Finish(const Node& n, size_t mark) {
    if (n.tag != "svg" || (n.parent != nullptr && n.parent->svg)) return;
    const std::string_view out = std::string_view(body_).substr(mark);
    // No text has more UTF-16 units than bytes.
    if (out.size() < static_cast<size_t>(kSvgMinUnits) ||
        js::Len(out) < kSvgMinUnits) {
      return;
    }
    auto it = by_out_.find(out);
    size_t use;
    if (it != by_out_.end()) {
      use = it->second;
      ++uses_[use].n;
    } else {
      use = uses_.size();
      uses_.push_back({std::string(out), 1});
      by_out_.emplace(uses_.back().out, use);
    }
    body_.resize(mark);
    refs_.push_back({mark, use});
  }

  std::string_view text_;
  const StringSet& used_attrs_;
  const StringSet& used_ids_;
  const StringSet& referenced_ids_;
  std::vector<Frame> stack_;
  std::string body_;
  std::string lower_;
  std::vector<SvgRef> refs_;
  // Renderings live in a deque so that the map's views of them stay valid.
  std::deque<SvgUse> uses_;
  std::unordered_map<std::string_view, size_t> by_out_;
  int64_t attrs_dropped_ = 0;
};

// The open tag of the html element with every attribute it has.
std::string HtmlOpenTag(const Node* html) {
  std::string out = "<html";
  if (html != nullptr) {
    for (const Attr& a : AttrsOf(html->attrs)) AppendAttr(out, a);
  }
  out += '>';
  return out;
}

// The style sheet's entries packed in order into style blocks of at most
// 20000 units each (more only for a single longer entry).
std::string StyleBlocks(const std::vector<std::string>& entries) {
  std::vector<std::string> chunks(1);
  int64_t chunk_len = 0;
  for (const std::string& entry : entries) {
    const int64_t len = js::Len(entry);
    if (!chunks.back().empty() && chunk_len + len > kChunkUnits) {
      chunks.emplace_back();
      chunk_len = 0;
    }
    chunks.back() += entry;
    chunk_len += len;
  }
  std::string out;
  for (const std::string& chunk : chunks) {
    out += "<style>\n";
    out += chunk;
    out += "</style>\n";
  }
  return out;
}

// Every share placeholder in `text` replaced by kTextImage, in place: ours
// is the shorter, so the text is rewritten front to back without a copy.
void SwapPlaceholders(std::string& text) {
  static_assert(kTextImage.size() <= share::kImagePlaceholder.size());
  size_t read = text.find(share::kImagePlaceholder);
  if (read == std::string::npos) return;
  size_t write = read;
  while (read != std::string::npos) {
    std::memcpy(text.data() + write, kTextImage.data(), kTextImage.size());
    write += kTextImage.size();
    read += share::kImagePlaceholder.size();
    const size_t next = text.find(share::kImagePlaceholder, read);
    const size_t until = next == std::string::npos ? text.size() : next;
    std::memmove(text.data() + write, text.data() + read, until - read);
    write += until - read;
    read = next;
  }
  text.resize(write);
}

}  // namespace

bool KeepsAny(std::string_view name) {
  if (AlwaysKept().contains(name)) return true;
  if (PrefixedName(name, "aria-")) return !AriaReferences().contains(name);
  return PrefixedName(name, "data-kst-") || PrefixedName(name, "shadowroot");
}

Compacted Compact(std::string_view snapshot) {
  Compacted result;

  // Inline data out; the share service's grey placeholder in for our own.
  std::string text = share::StripInline(snapshot);
  SwapPlaceholders(text);

  Tree tree = ParseHTML(text);
  Collected c = Collect(text, tree.root());
  result.meta = std::move(c.meta);

  std::string document_css;
  for (const Node* style : c.document_styles) {
    if (!document_css.empty()) document_css += '\n';
    document_css.append(Content(text, *style));
  }
  PrunedCss pruned =
      PruneCSS(document_css, c.names, c.inline_style + c.template_css);
  StringSet used_ids = std::move(pruned.used_ids);
  StringSet used_attrs = std::move(pruned.used_attrs);
  if (!c.template_css.empty()) {
    PrunedCss in_templates = PruneCSS(c.template_css, c.names, "");
    used_ids.merge(in_templates.used_ids);
    used_attrs.merge(in_templates.used_attrs);
  }
  for (std::string_view source :
       {std::string_view(pruned.css), std::string_view(c.inline_style),
        std::string_view(c.template_css)}) {
    AddUrlTargets(source, c.referenced_ids);
    AddAttrNames(source, used_attrs);
  }
  result.css_in = js::Len(document_css);
  result.css_out = js::Len(pruned.css);

  const Node* html = FirstChild(tree.root(), "html");
  Node* body = html != nullptr ? FirstChild(*html, "body") : nullptr;
  Renderer renderer(text, used_attrs, used_ids, c.referenced_ids);
  if (body != nullptr) {
    renderer.Render(*body);
  } else {
    // A body made up around the whole document.
    Node whole;
    whole.tag = "body";
    whole.close_start = whole.end = static_cast<int64_t>(text.size());
    whole.children = tree.root().children;
    renderer.Render(whole);
    renderer.CutDoctype();
  }
  result.attrs_dropped = renderer.attrs_dropped();

  pruned.entries.push_back(c.names.attrs.contains("data-kst-ghost")
                               ? "[data-kst-ghost]{display:none!important}\n"
                               : "");
  const std::string styles = StyleBlocks(pruned.entries);
  const std::string html_tag = HtmlOpenTag(html);

  std::string& out = result.html;
  out.reserve(html_tag.size() + styles.size() + renderer.ResolvedSize() + 64);
  out += "<!doctype html>\n";
  out += html_tag;
  out += "\n<head>\n";
  out += styles;
  out += "</head>\n";
  result.svg_repeats = renderer.ResolveInto(out);
  out += "\n</html>\n";
  return result;
}

}  // namespace kst::snaptext
