// kst snapshot: one element of a page, captured by the hub through the
// browser (or a pick's stored capture), saved as a self-contained HTML
// file or printed in the agent's text form. Its option reader, request and
// dropped-resources warning are shared with the commands that publish a
// snapshot.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/opts.h"
#include "hubclient/client.h"
#include "js/value.h"

namespace kst::cli {

// The values of the value options of a snapshot command line, by name
// without the leading dashes ("--out" is stored as "o", like "-o"). An
// option that is missing, or given as the last word, has no entry.
using SnapValues = std::map<std::string, std::string, std::less<>>;

struct SnapArgs {
  SnapValues values;
  std::vector<std::string> positionals;  // in order
};

// Walks `o.rest`: "--selector", "--tab" and each of `more` take the next
// word as their value, whatever it looks like (a later one wins); other
// words beginning with "-" are skipped; the rest are positionals.
SnapArgs ReadSnapArgs(const Opts& o,
                      std::initializer_list<std::string_view> more = {});

// Sends op snapshot for the first positional (a pick id, through PickId)
// or the selector and tab of `args`, on behalf of this run's agent
// session, and returns the hub's reply or error unchanged. Blocks until
// the hub answers (it waits for the browser up to 90 s).
Result<js::Value> TakeSnapshot(hubclient::Client& hub, const SnapArgs& args,
                               bool text, bool fresh_shot, bool motion);

// Prints the "resource(s) not inlined" warning on standard error when
// `meta.dropped` lists any.
void WarnDropped(const js::Value& meta);

// kst snapshot <pick-id | --selector <css> [--tab <id>]> [-o file]
// [--text [--part <n>]] [--motion]: the file's absolute path on standard
// output (the text form itself with --text and no -o). Without a pick id
// or a selector it fails with the plain "needs a pick id" message before
// any hub contact.
Status SnapshotCmd(const Opts& o);

}  // namespace kst::cli
