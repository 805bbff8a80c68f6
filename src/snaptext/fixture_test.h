// Fixtures of the snapshot tests: a real-looking snapshot (inline images
// in every place a page puts them, an embedded font, repeated SVG icons,
// scripts, metadata, a template, a hidden ghost sibling and a style sheet
// large enough for two style blocks), and small text helpers.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/base64.h"

namespace kst::snaptext::testing {

// How often `what` occurs in `text`, overlaps included.
inline int Count(std::string_view text, std::string_view what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// Bytes that sniff as PNG and as WOFF2, base64 encoded.
inline const std::string kPngBase64 =
    EncodeBase64("\x89PNG\r\n\x1a\n" + std::string(90, '\x01'));
inline const std::string kWoff2Base64 =
    EncodeBase64("wOF2" + std::string(300, '\x02'));

// An icon of more than 200 units, used three times.
inline const std::string kIcon =
    "<svg viewBox=\"0 0 24 24\" width=\"16\" height=\"16\" fill=\"none\">"
    "<path d=\"M3 3h18v18H3z M7 7h10v10H7z M9 9h6v6H9z M11 11h2v2h-2z\" "
    "stroke=\"currentColor\" stroke-width=\"2\" stroke-linecap=\"round\" "
    "stroke-linejoin=\"round\"/></svg>";
// Another large icon, used once.
inline const std::string kOtherIcon =
    "<svg viewBox=\"0 0 24 24\" width=\"16\" height=\"16\" fill=\"none\">"
    "<circle cx=\"12\" cy=\"12\" r=\"9\" stroke=\"currentColor\" "
    "stroke-width=\"2\"/><path d=\"M12 7v5l3 3 M8 16l-2 2 M16 16l2 2\" "
    "stroke=\"currentColor\" stroke-width=\"2\"/></svg>";

// The number of rules of the kept filler in the style sheet.
inline constexpr int kFillerRules = 700;

inline std::string StyleSheet() {
  std::string css = fmt::format(
      "@font-face{{font-family:\"Brand\";font-weight:400;"
      "src:url(data:font/woff2;base64,{}) format(\"woff2\")}}\n"
      ":root{{--brand:#0a6;--unused:1px}}\n"
      ".btn{{color:var(--brand);background:url(\"data:image/"
      "png;base64,{}\")}}\n"
      ".btn--primary{{font-weight:600}}\n"
      ".never-used{{color:red}}\n"
      "#cart-title{{font-size:20px}}\n"
      "#nowhere{{color:blue}}\n"
      "[data-state=\"open\"]{{outline:1px solid}}\n"
      "@media (max-width:600px){{.card{{padding:4px}}.nope{{margin:0}}}}\n"
      "@keyframes spin{{to{{transform:rotate(1turn)}}}}\n"
      ".spinner{{animation:spin 1s linear infinite}}\n"
      ".icon{{mask:url(#icon-mask)}}\n",
      kWoff2Base64, kPngBase64);
  for (int i = 0; i < kFillerRules; ++i) {
    css += fmt::format(".card:nth-child({}){{margin:{}px 0}}\n", i, i);
  }
  return css;
}

inline std::string Page() {
  const std::string png = "data:image/png;base64," + kPngBase64;
  return fmt::format(
      R"html(<!DOCTYPE html>
<html lang="en" data-note='say "hi"'>
<head>
<meta charset="utf-8">
<title>Cart</title>
<script id="kestrine-snapshot" type="application/json">{{"tag":"button","url":"https://shop.example/cart?step=1--2","rect":{{"w":120,"h":40,"x":10,"y":20}},"viewport":{{"w":1280,"h":800}},"capturedAt":"2024-05-01T10:00:00Z","capturedFrom":"the page","overlaps":[1,2],"notes":["fonts were\r\nblocked","two -- dashes"]}}</script>
<link rel="stylesheet" href="/app.css">
<style>
{}</style>
<script>window.analytics = {{a: 1 < 2, b: "</div>"}};</script>
</head>
<body class="page" onload="init()">
<!-- header -->
<header class="header" data-testid="header">
  <nav class="nav">
    <a class="nav-link" href="/home" onclick="go()">{}Home</a>
    <a class="nav-link" href="/cart">{}Cart</a>
    <a class="nav-link" href="/help">{}Help</a>
    <a class="nav-link" href="/me">{}Account</a>
  </nav>
</header>
<main data-kst-snapshot-root>
  <h1 id="cart-title" class="title">Your cart</h1>
  <div class="card" data-state="open" tabindex="0">
    <img src="{}" alt="Product" width="64" height="64" loading="lazy">
    <img srcset="{} 1x, {} 2x" alt="Retina">
    <p class="card-text" title='say "hi"'>Blue mug</p>
    <span id="unstyled">x</span>
    <svg class="icon" width="0" height="0"><mask id="icon-mask"><rect width="1" height="1" fill="#fff"/></mask></svg>
    <button class="btn btn--primary spinner" type="submit" onclick="buy()" data-kst-shell>Buy</button>
    <button class="btn" data-kst-ghost style="display:none!important">Ghost</button>
  </div>
  <form><label for="qty">Qty</label><input id="qty" name="qty" type="number" value="1" autocomplete="off"></form>
  <textarea class="note"><!-- kept --></textarea>
  <template><style>#tpl-id{{color:red}}</style><p id="tpl-id">T</p></template>
</main>
<script src="/app.js"></script>
</body>
</html>
)html",
      StyleSheet(), kIcon, kIcon, kIcon, kOtherIcon, png, png, png);
}

}  // namespace kst::snaptext::testing
