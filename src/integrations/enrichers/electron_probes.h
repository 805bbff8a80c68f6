// The JavaScript the Electron reader runs inside a picked app: the page
// probe, which describes the element at a point of a page, and the
// main-process template, which finds the window under a screen point and
// runs the page probe in it through that page's debugger. Both are fixed
// texts; only the point and the embedded sources are filled in.
#pragma once

#include <string>
#include <string_view>

namespace kst::integrations {

// The page probe: function (x, y, collect) giving the element at viewport
// point (x, y) as {tag, id, classes, selector, text, html, styles,
// components, props, sources, rect, url}, or null over nothing.
extern const std::string_view kRendererProbe;

// The page probe called at (x, y), CSS pixels of the page's viewport,
// with the source collector.
std::string RendererProbeAt(double x, double y);

// The main-process expression for screen point (x, y): awaited, it gives
// {window, el, error?} or {error}.
std::string MainProbe(double x, double y);

}  // namespace kst::integrations
