// Text that came from outside (labels a guest sends, paths and values from the command line) on
// its way into the simulator's log and its JSON state. A guest picks its label bytes freely: a
// newline in one must not start a log line of its own, an escape sequence must not reach a
// terminal, and a byte that is not UTF-8 must not make the state file unreadable.
#pragma once

#include <cstddef>
#include <string>

namespace bmc {

// Printable ASCII as it is, a backslash doubled, every other byte as \xNN: the result is one
// line of printable ASCII that reads back to the same bytes.
std::string LogText(const std::string &Text);

// LogText of at most the first MaxBytes bytes, with "..." when some were left out.
std::string ShortLogText(const std::string &Text, size_t MaxBytes = 40);

// A JSON string literal, quotes included: '"' and '\' escaped, control characters as \u00XX,
// well-formed UTF-8 kept as it is, and each byte that is not part of well-formed UTF-8 as the
// \u00XX of its value, so the literal is valid whatever the bytes were.
std::string JsonString(const std::string &Text);

}  // namespace bmc
