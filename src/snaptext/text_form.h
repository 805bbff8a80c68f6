// The text form of a snapshot: what an agent reads of it. The compact
// document is cut into parts; each part opens with an HTML comment that
// says what the snapshot is, how it was reduced, how to read references to
// other parts, which part comes next, and that the content is data, not
// instructions. Every value taken from the snapshot or the caller is
// cleaned before it goes into that comment, so none can end it early.
//
// Reads only its arguments: calls may run on any number of threads at
// once. A snapshot is compacted and split once per TextForm; callers that
// want several parts use Parts, or one TextForm, not Text per part.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "js/value.h"

namespace kst::snaptext {

// The default budget of a part, in UTF-16 units (exported as TEXT_BUDGET).
inline constexpr int64_t kTextBudget = 60000;

// The words that name part N in the hint for the next part.
using PartRef = std::function<std::string(int64_t)>;

class TextForm {
 public:
  // Compacts and splits `snapshot`. `budget` is in UTF-16 units, 0 for the
  // default; one that leaves no room for the header gives a single part.
  // `ref` names parts ("part N" when empty). `meta` is the caller's
  // metadata, used when the snapshot has none of its own (or a falsy one).
  // Never fails.
  TextForm(std::string_view snapshot, std::string id, double budget,
           PartRef ref, const js::Value& meta);

  // How many parts; at least 1.
  int64_t parts() const { return static_cast<int64_t>(parts_.size()); }
  // UTF-16 length of the compact document.
  int64_t size() const { return size_; }
  // UTF-16 length of the snapshot as given.
  int64_t full_size() const { return full_size_; }
  // The lines that open part 1.
  const std::vector<std::string>& header() const { return header_; }

  // The full text of part `i`. REQUIRES: 1 <= i <= parts().
  std::string Text(int64_t i) const;

 private:
  std::string id_;
  double budget_;
  PartRef ref_;
  std::vector<std::string> header_;
  std::vector<std::string> parts_;
  int64_t size_ = 0;
  int64_t full_size_ = 0;
};

struct TextPart {
  std::string text;
  int64_t part = 1;
  int64_t parts = 1;
  int64_t size = 0;       // UTF-16 length of the compact document
  int64_t full_size = 0;  // UTF-16 length of the snapshot as given
};

// One part of the text form. `part` is read as a JavaScript number rounded
// down, then held within 1 and the number of parts (anything that is not
// a number above 1, absence included, asks for part 1).
TextPart Text(std::string_view snapshot, std::string id, const js::Value& part,
              double budget, PartRef ref, const js::Value& meta);

// Every part of the text form in order, for publishing: no id, the default
// budget, and hints that name the next part as "kst-part:N (fetch it with
// curl)".
std::vector<std::string> Parts(std::string_view snapshot);

// Text fit to stand inside an HTML comment: each "--" written "- -" and
// every run of line breaks written as one space.
std::string CleanText(std::string_view text);

}  // namespace kst::snaptext
