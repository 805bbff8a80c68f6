// Finding the data: URIs that a snapshot inlines (images, fonts) and
// rewriting them: emptied for text forms that must stay small.
//
// Pure functions on texts; any number of calls may run at once. Each pass
// is one left-to-right scan whose cost grows linearly with the document,
// whatever it holds: searches that a pass repeats from advancing positions
// (the next quote, the end of a run) are remembered, so that hostile
// markup such as thousands of unterminated `url("data:` cannot make a pass
// read the rest of the text once per occurrence.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kst::share {

// The grey 1×1 SVG image that stands for every inline image in a stripped
// document (exported as IMAGE_PLACEHOLDER). Snapshot compaction relies on
// this exact text.
inline constexpr std::string_view kImagePlaceholder =
    "data:image/svg+xml,%3Csvg%20xmlns=%22http://www.w3.org/2000/svg%22%20"
    "viewBox=%220%200%201%201%22%3E%3Crect%20width=%221%22%20height=%221%22%20"
    "fill=%22%23ccc%22/%3E%3C/svg%3E";
static_assert(kImagePlaceholder.size() == 173);

// The empty data URI, in place of inline data that is no image.
inline constexpr std::string_view kEmptyDataURI = "data:,";

// What to write for one data URI; none keeps the URI as it stands.
using URIRewrite = std::function<std::optional<std::string>(std::string_view)>;

// The data URIs of `document` rewritten through `g`, in two passes, the
// second over the result of the first:
//  1. every `url(...)` in CSS (any case) holding a data URI in double
//     quotes, single quotes, between two `&quot;` entities, or unquoted;
//  2. the quoted value of every src, href, xlink:href, poster or background
//     attribute (name after white space, any case) that is a data URI after
//     optional white space (`g` gets it trimmed; the whole value is
//     replaced), and every base64 data URI inside a quoted srcset value
//     (without the descriptor after it).
// Everything else is copied unchanged.
std::string Rewrite(std::string_view document, const URIRewrite& g);

// How many times at most StripInline runs its passes over a document.
inline constexpr int kMaxStripRounds = 8;

// `document` with its inline data emptied: Rewrite, then a third pass over
// the whole text for any other base64 data URI whose base64 part is at
// least 64 characters long. Each URI becomes kImagePlaceholder when it
// already is that, when its declared media type begins with "image/" (any
// case), or when its bytes are recognised as an image; "data:," otherwise.
// The three passes run again over their result until a round changes
// nothing (a URI emptied may have held the quote that ended another's
// match), kMaxStripRounds rounds at most, so applying it twice gives what
// applying it once gives for any document that does not nest data URIs
// more deeply than that.
std::string StripInline(std::string_view document);

}  // namespace kst::share
