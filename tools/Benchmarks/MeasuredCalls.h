// The calls the benchmarks measure, each behind its own out-of-line function with a plain C
// name, so that Google Benchmark times exactly that call and callgrind can count the
// instructions of exactly that call (callgrind_annotate --inclusive=yes by function name).
//
// Each formatting case comes through our formatter (AsciiSPrintSized, the module's own format
// with its literal's size, as DEBUG and the assertion line pass it) and through each peer: the C
// library's snprintf, stb_sprintf, and {fmt} with the format parsed at run time and compiled
// (FMT_COMPILE). The peers get the equivalent plain-text line: %s (or {}) for %a, the status name
// already looked up and passed as a string for %r, %d (or {}) of an int for %d, and CR LF written
// out where our formatter turns LF into CR LF. Every call must produce the same text, cut at 255
// characters; CheckFormatCasesAgree() proves it before anything is measured.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// The line buffer of the module: 255 characters and the terminating zero.
constexpr size_t LINE_BUFFER_SIZE = 256;

using FormatCall = size_t (*)(char *Buffer);

// The peers, in the order of FORMAT_CASE::Peers; each call is QuorvelBench<Symbol><Case>.
struct PEER {
  const char *Name;    // as the benchmark and the report name it
  const char *Symbol;  // the part of the call's C name
};
constexpr size_t PEER_COUNT = 4;
constexpr PEER PEERS[PEER_COUNT] = {
    {"glibc", "Glibc"}, {"stb", "Stb"}, {"fmt", "Fmt"}, {"fmt-compiled", "FmtCompiled"}};

struct FORMAT_CASE {
  const char *Name;              // "assertion-line", ...
  const char *About;             // what the line is, for the report
  FormatCall Ours;               // AsciiSPrintSized with the module's format
  FormatCall Peers[PEER_COUNT];  // the same line through each of PEERS
};

// The arguments of the lines, kept in another translation unit from the peers' calls so that
// no compiler sees through them (a string's length is found at run time, as ours must).
extern const char *const ASSERTION_MODULE;     // "Quorvel"
extern const char *const ASSERTION_PATH_TEXT;  // a 34-character source path
extern const size_t ASSERTION_LINE;            // 123
extern const char *const ASSERTION_CONDITION;  // "!EFI_ERROR (Status)"
extern const char *const NOT_FOUND_NAME;       // what %r prints for EFI_NOT_FOUND
extern const char *const TEXT300_TEXT;         // 300 characters, cut at 255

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
