// The attribution record: the code a user may give at install
// (`kst install --ref <code>`), kept in the file `ref` in the home
// directory with the installation's id and the events already reported.
//
// Several processes may store a code at once: exactly one creates the
// file (an exclusive hard link), the others read the winner's record.
// Later changes replace the file by rename, so a reader sees the old or
// the new one, never a part.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "js/value.h"

namespace kst::ref {

// Home/ref
std::string RefFile();

// The code trimmed and lower-cased; empty unless it then matches
// ^[a-z0-9-]{2,48}$.
std::string CleanCode(std::string_view text);

struct Stored {
  std::string code;        // cleaned
  double at = 0;           // when it was stored, ms since the Unix epoch
  std::string install_id;  // names this installation in events
  js::Object sent;         // event name to when it was reported (ms)

  // {code, at, installId, sent}: the file's form.
  js::Object ToObject() const;
};

// The record in the ref file; none when the file is missing, does not
// parse, or its code or installId is not valid.
std::optional<Stored> Read();

// The stored record when there is one (`code` is then ignored: the first
// code stays); else `code` cleaned, stored with a fresh install id. None
// when the code is invalid or the file cannot be written. When another
// process stores first, gives what the file holds then.
std::optional<Stored> Store(std::string_view code);

// Notes `event` as reported now, keeping the record otherwise. Failures
// (no record, a failed write) are ignored: a missing mark can only lead to
// a second report.
void MarkSent(std::string_view event);

// Writes `record` to the ref file whole (WriteFileAtomic, 0600), making
// the home directory first. Exclusive: links it in place
// only when no ref file exists, and gives false (no error) when one does.
// Otherwise: renames it over the ref file. True when the file now holds
// `record`.
Result<bool> WriteAtomic(const Stored& record, bool exclusive);

// `n` bytes from the secure random source as 2n lower-case hex digits.
std::string RandHex(size_t n);

// Now, in ms since the Unix epoch.
double NowMs();

}  // namespace kst::ref
