// The calls the benchmarks measure, each behind its own out-of-line function with a plain C
// name, so that Google Benchmark times exactly that call and callgrind can count the
// instructions of exactly that call (callgrind_annotate --inclusive=yes by function name).
//
// Each formatting case comes twice: through our formatter (AsciiSPrintSized, the module's
// own format with its literal's size, as DEBUG and the assertion line pass it) and through the C
// library's snprintf with the equivalent format (%s for %a, the status name already looked up for
// %r, CR LF written out where our formatter turns LF into CR LF). Both must produce the same text;
// CheckFormatCasesAgree() proves it before anything is measured.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// The line buffer of the module: 255 characters and the terminating zero.
constexpr size_t LINE_BUFFER_SIZE = 256;

using FormatCall = size_t (*)(char *Buffer);

struct FORMAT_CASE {
  const char *Name;   // "assertion-line", ...
  const char *About;  // what the line is, for the report
  FormatCall Ours;    // AsciiSPrintSized with the module's format
  FormatCall Glibc;   // snprintf with the equivalent format
};

const std::vector<FORMAT_CASE> &FormatCases();

// Empty when every case gives the same text both ways; otherwise one message per mismatch.
std::vector<std::string> CheckFormatCasesAgree();

// Puts the debug print mask in the state that start-up leaves it in on a platform whose CMOS
// mask is DEBUG_LEVEL_ERROR alone: the real constructor runs against the fake firmware and the
// simulated CMOS, and settles the mask. Needs a current simulated machine and fake firmware.
void SettleMaskToErrorOnly();

// One DEBUG line at DEBUG_INFO (0x40), which the settled mask excludes: the call-site tests,
// then PrintDebugLine with its one mask query; nothing is formatted or written.
extern "C" void QuorvelBenchExcludedDebugLine();

}  // namespace bench
