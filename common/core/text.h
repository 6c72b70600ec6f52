// Guards for text that comes from outside the agent.
//
//   stdlog::Print("path " + EscapeControlBytes(req.path));   // "a\nb" -> "a\\nb"
//   if (!JsonNestingWithin(body, kMaxJsonNesting)) return Status::Error(kJsonTooDeep);
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// A copy of `text` in which every ASCII control byte (below 0x20, and 0x7f)
// is written as an escape: \n, \r, \t, or \xNN. Nothing else changes, so a
// client's text can neither end a log line nor start a forged one.
std::string EscapeControlBytes(std::string_view text);

// The deepest nesting of objects and arrays that JSON documents may have.
inline constexpr int kMaxJsonNesting = 64;
// The error text of a document nested deeper.
inline constexpr std::string_view kJsonTooDeep = "json: nesting deeper than 64 levels";

// Whether no object or array in `text` lies more than `max_depth` levels deep
// (the outermost one is level 1). Brackets inside strings do not count. Only
// the nesting is looked at: `text` need not be valid JSON, and a parser still
// decides that. Runs in one pass with no recursion, so it is safe to call
// before a parser that recurses.
bool JsonNestingWithin(std::string_view text, int max_depth);

}  // namespace ostrel
