// Reading, pruning, splitting and compacting a large snapshot, and the whole
// path from its HTML to its text form and parts. The page is generated at
// start-up from repeated real-looking markup (navigation, cards with inline
// icons and images, a larger inline image every tenth card, tables, forms,
// scripts, comments) under a style sheet of a few hundred rules per
// megabyte with embedded fonts, media queries, keyframes and custom
// properties; about half of its classes appear in the markup.
// Run with sizes of 2 and 4 MB: the times should grow about linearly. The
// text form of a 2 MB page is meant to take at most 50 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <string>

#include "share/inline_data.h"
#include "snaptext/compact.h"
#include "snaptext/html.h"
#include "snaptext/prune_css.h"
#include "snaptext/split.h"
#include "snaptext/text_form.h"

namespace kst::snaptext {
namespace {

// A small deterministic generator, so every run measures the same page.
class Lcg {
 public:
  uint32_t Next(uint32_t bound) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33) % bound;
  }

 private:
  uint64_t state_ = 42;
};

constexpr const char* kComponents[] = {
    "card",  "btn",   "nav",  "hero", "badge", "list",   "media", "form",
    "table", "modal", "tabs", "chip", "toast", "avatar", "grid",  "footer"};
constexpr const char* kParts[] = {"title", "body", "icon",  "meta",
                                  "link",  "item", "label", "footer"};
constexpr const char* kProps[] = {"color:var(--c-text)",
                                  "margin:0 0 8px",
                                  "padding:4px 12px",
                                  "display:flex;align-items:center",
                                  "font:600 14px/1.4 var(--f-sans)",
                                  "border-radius:var(--r-2)",
                                  "background:linear-gradient(90deg,#fff,#eee)",
                                  "box-shadow:0 1px 2px rgba(0,0,0,.2)",
                                  "transition:opacity .2s ease"};

std::string Base64ish(size_t n, Lcg& rng) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out += kAlphabet[rng.Next(64)];
  return out;
}

std::string StyleSheet(int rules, Lcg& rng) {
  std::string css =
      ":root{--c-text:#222;--c-muted:#777;--r-2:4px;--f-sans:system-ui;";
  for (int i = 0; i < 40; ++i) css += fmt::format("--unused-{}:{}px;", i, i);
  css += "}\n";
  for (int i = 0; i < 3; ++i) {
    css += fmt::format(
        "@font-face{{font-family:\"Brand{}\";font-weight:{};font-style:normal;"
        "src:url(data:font/woff2;base64,{}) format(\"woff2\")}}\n",
        i % 2, 400 + 300 * (i % 2), Base64ish(30000, rng));
  }
  for (int i = 0; i < rules; ++i) {
    const char* comp = kComponents[rng.Next(16)];
    const char* part = kParts[rng.Next(8)];
    const int variant = static_cast<int>(rng.Next(40));  // >= 20: unused
    const char* prop = kProps[rng.Next(9)];
    switch (i % 8) {
      case 0:
        css += fmt::format(".{}-{}{{{}}}\n", comp, variant, prop);
        break;
      case 1:
        css += fmt::format(".{} .{}__{}, .{}--{}:hover{{{}}}\n", comp, comp,
                           part, comp, variant, prop);
        break;
      case 2:
        css += fmt::format(
            "@media (max-width:{}px){{.{}-{}{{{}}}.{}__{}{{display:none}}}}\n",
            480 + 100 * (i % 5), comp, variant, prop, comp, part);
        break;
      case 3:
        css += fmt::format(
            "[data-state=\"open\"] > .{}-{}:not(.is-hidden){{{}}}\n", comp,
            variant, prop);
        break;
      case 4:
        css += fmt::format(
            "@keyframes k-{}{{from{{opacity:0}}to{{opacity:1}}}}\n"
            ".{}-{}{{animation:k-{} .3s}}\n",
            i, comp, variant, i % 3 == 0 ? i : i + 1);
        break;
      case 5:
        css += fmt::format(
            "#section-{} .{}__{}::before{{content:\"\\201C\";{}}}\n", variant,
            comp, part, prop);
        break;
      case 6:
        css += fmt::format("table.{} td:nth-child(2n+1), ul li.{}-{}{{{}}}\n",
                           comp, comp, variant, prop);
        break;
      default:
        css += fmt::format(
            "/* {} "
            "*/\n.{}-{}{{--local-{}:var(--c-muted);color:var(--local-{})}}\n",
            comp, comp, variant, i, i);
        break;
    }
  }
  return css;
}

std::string Block(int n, Lcg& rng) {
  const char* comp = kComponents[rng.Next(16)];
  const int variant = static_cast<int>(rng.Next(20));
  std::string icon =
      "<svg viewBox=\"0 0 24 24\" width=\"16\" height=\"16\"><path d=\"";
  for (int i = 0; i < 12; ++i)
    icon += fmt::format("M{} {}l{} {} ", i, i * 2, i % 5, i % 7);
  icon += "\" fill=\"currentColor\"/></svg>";
  return fmt::format(
      "<section id=\"section-{0}\" class=\"{1} {1}-{2}\" data-state=\"open\">\n"
      "  <!-- block {0} -->\n"
      "  <header class=\"{1}__title\"><h2 class=\"{1}__label\">Item {0} &amp; "
      "more"
      "</h2><a href=\"/items/{0}\" class=\"btn btn--{2}\" "
      "onclick=\"track({0})\">{3}"
      "Open</a></header>\n"
      "  <div class=\"card card-{2}\" "
      "style=\"--local-{0}:1px;margin:var(--r-2)\">"
      "<img src=\"data:image/png;base64,{4}\" alt=\"Preview {0}\" width=\"64\" "
      "height=\"64\">"
      "<p class=\"card__body\">Lorem ipsum dolor sit amet, consectetur "
      "adipiscing elit, "
      "sed do eiusmod tempor &lt;incididunt&gt; ut labore.</p></div>\n"
      "  <ul class=\"list\"><li class=\"list-{2}\">One</li><li "
      "class=\"list-{2}\">Two"
      "</li><li>Three {3}</li></ul>\n"
      "  <table "
      "class=\"table\"><tr><td>{0}</td><td>{2}</td><td>cell</td></tr></table>\n"
      "  <form class=\"form\"><label for=\"in-{0}\">Name</label><input "
      "id=\"in-{0}\" "
      "type=\"text\" placeholder=\"Your name\" required><button class=\"btn\" "
      "disabled>Send</button></form>\n"
      "  <script>window.__data_{0} = {{a: 1 < 2, b: \"</div>\"}};</script>\n"
      "{5}"
      "</section>\n",
      n, comp, variant, icon, Base64ish(200, rng),
      n % 10 == 9 ? "  <picture><img src=\"data:image/jpeg;base64," +
                        Base64ish(30000, rng) + "\" alt=\"Hero\"></picture>\n"
                  : std::string());
}

// A page of about `bytes` bytes.
std::string Page(size_t bytes) {
  Lcg rng;
  std::string page =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<title>Snapshot</title><script id=\"kestrine-snapshot\" "
      "type=\"application/json\">{\"tag\":\"div\"}</script><style>\n";
  page += StyleSheet(static_cast<int>(300 * bytes / (1 << 20)), rng);
  page += "</style></head>\n<body class=\"page\">\n<nav class=\"nav\">";
  for (int i = 0; i < 20; ++i)
    page +=
        fmt::format("<a class=\"nav__link\" href=\"#s{}\">Link {}</a>", i, i);
  page += "</nav>\n<main data-kst-snapshot-root>\n";
  for (int n = 0; page.size() < bytes; ++n) page += Block(n, rng);
  page += "</main></body></html>\n";
  return page;
}

const std::string& Fixture(int64_t megabytes) {
  static std::map<int64_t, std::string> pages;
  auto it = pages.find(megabytes);
  if (it == pages.end()) {
    it = pages.emplace(megabytes, Page(static_cast<size_t>(megabytes) << 20))
             .first;
  }
  return it->second;
}

// The style text and the names of a page, as compaction gathers them.
struct Gathered {
  std::string css;
  std::string usage;
  DocumentNames names;
};

Gathered Gather(const std::string& page) {
  Gathered g;
  const Tree tree = ParseHTML(page);
  Walk(tree.root(), [&](const Node& node) {
    g.names.types.insert(node.tag);
    if (node.tag == "style") {
      g.css.append(page, static_cast<size_t>(node.open_end),
                   static_cast<size_t>(node.close_start - node.open_end));
    }
    for (const Attr& a : AttrsOf(node.attrs)) {
      g.names.attrs.insert(std::string(a.name));
      if (!a.set) continue;
      const std::string value = Unentity(a.value);
      if (a.name == "id") g.names.ids.insert(value);
      if (a.name == "style") g.usage += value + ";";
      if (a.name == "class") {
        size_t i = 0;
        while (i < value.size()) {
          const size_t j = value.find(' ', i);
          const size_t end = j == std::string::npos ? value.size() : j;
          if (end > i) g.names.classes.insert(value.substr(i, end - i));
          i = end + 1;
        }
      }
    }
  });
  return g;
}

void BM_ParseHTML(benchmark::State& state) {
  const std::string& page = Fixture(state.range(0));
  for (auto _ : state) {
    Tree tree = ParseHTML(page);
    int64_t attrs = 0;
    Walk(tree.root(), [&](const Node& n) { attrs += AttrsOf(n.attrs).size(); });
    benchmark::DoNotOptimize(attrs);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(page.size()));
}

void BM_PruneCSS(benchmark::State& state) {
  const Gathered g = Gather(Fixture(state.range(0)));
  size_t out = 0;
  for (auto _ : state) {
    const PrunedCss pruned = PruneCSS(g.css, g.names, g.usage);
    out = pruned.css.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["css_in_KB"] = static_cast<double>(g.css.size()) / 1000;
  state.counters["css_out_KB"] = static_cast<double>(out) / 1000;
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(g.css.size()));
}

void BM_SplitParts(benchmark::State& state) {
  const std::string& page = Fixture(state.range(0));
  size_t parts = 0;
  for (auto _ : state) {
    parts = SplitParts(page, 60000, 900).size();
    benchmark::DoNotOptimize(parts);
  }
  state.counters["parts"] = static_cast<double>(parts);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(page.size()));
}

void BM_StripInline(benchmark::State& state) {
  const std::string& page = Fixture(state.range(0));
  size_t out = 0;
  for (auto _ : state) {
    out = share::StripInline(page).size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["out_KB"] = static_cast<double>(out) / 1000;
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(page.size()));
}

void BM_Compact(benchmark::State& state) {
  const std::string& page = Fixture(state.range(0));
  size_t out = 0;
  for (auto _ : state) {
    const Compacted c = Compact(page);
    out = c.html.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["compact_KB"] = static_cast<double>(out) / 1000;
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(page.size()));
}

// The whole path from the snapshot's HTML to part 1 of its text form, as
// the hub's snapshot operation asks for it.
void BM_SnapshotText(benchmark::State& state) {
  const std::string& page = Fixture(state.range(0));
  int64_t parts = 0;
  for (auto _ : state) {
    const TextPart t =
        Text(page, "kst_1", js::Value(), 0, nullptr, js::Value());
    parts = t.parts;
    benchmark::DoNotOptimize(t.text.data());
  }
  state.counters["parts"] = static_cast<double>(parts);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(page.size()));
}

// Every part, as publishing a snapshot asks for them.
void BM_Parts(benchmark::State& state) {
  const std::string& page = Fixture(state.range(0));
  size_t parts = 0;
  for (auto _ : state) {
    parts = Parts(page).size();
    benchmark::DoNotOptimize(parts);
  }
  state.counters["parts"] = static_cast<double>(parts);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(page.size()));
}

BENCHMARK(BM_ParseHTML)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PruneCSS)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitParts)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StripInline)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compact)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotText)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parts)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kst::snaptext
