// The measured calls: the module's three formats with the arguments they really get, a text
// longer than the line buffer, and a DEBUG line that the run-time mask excludes.
#include "tools/Benchmarks/MeasuredCalls.h"

#include <cstdio>
#include <string>
#include <vector>

#include "Product/Kit/PrintLib.h"
#include "Product/Library/DebugOutput/DebugLib.h"
#include "Product/Library/DebugPrintMask/DebugPrintMask.h"
#include "Simulation/FakeFirmware/FakeFirmware.h"
#include "Simulation/FreshImage.h"
#include "Simulation/SimulatedMachine/Machine.h"

namespace {

// An assertion line's source path, as __FILE__ gives it in the image: the driver's own, 34
// characters.
constexpr char ASSERTION_PATH[] = "Product/Driver/Quorvel/Quorvel.cpp";
static_assert(sizeof(ASSERTION_PATH) - 1 == 34, "the assertion case uses a 34-character path");
constexpr UINTN LINE = 123;
constexpr char CONDITION[] = "!EFI_ERROR (Status)";

// 300 characters, so that both formatters must cut it at 255.
#define QUORVEL_BENCH_SENTENCE "The quick brown fox jumps over the lazy dog. "
constexpr char TEXT300[] =
    QUORVEL_BENCH_SENTENCE QUORVEL_BENCH_SENTENCE QUORVEL_BENCH_SENTENCE QUORVEL_BENCH_SENTENCE
        QUORVEL_BENCH_SENTENCE QUORVEL_BENCH_SENTENCE "Thirty more characters to 300.";
#undef QUORVEL_BENCH_SENTENCE
static_assert(sizeof(TEXT300) - 1 == 300, "the long case is 300 characters");

// DEBUG_INFO: a level this module's own lines never use, and that the error-only mask drops.
constexpr UINTN DEBUG_INFO = 0x00000040;

}  // namespace

namespace bench {
const char *const ASSERTION_MODULE = "Quorvel";
const char *const ASSERTION_PATH_TEXT = ASSERTION_PATH;
const size_t ASSERTION_LINE = LINE;
const char *const ASSERTION_CONDITION = CONDITION;
const char *const NOT_FOUND_NAME = "Not Found";
const char *const TEXT300_TEXT = TEXT300;
}  // namespace bench

// The peers' calls, in PeerCalls.cpp.
#define QUORVEL_BENCH_PEER_CALLS(Case)                   \
  extern "C" size_t QuorvelBenchStb##Case(char *Buffer); \
  extern "C" size_t QuorvelBenchFmt##Case(char *Buffer); \
  extern "C" size_t QuorvelBenchFmtCompiled##Case(char *Buffer);
QUORVEL_BENCH_PEER_CALLS(AssertionLine)
QUORVEL_BENCH_PEER_CALLS(StatusAssertionLine)
QUORVEL_BENCH_PEER_CALLS(IpmiFailureLine)
QUORVEL_BENCH_PEER_CALLS(Text300)
#undef QUORVEL_BENCH_PEER_CALLS
// Every peer's call of one case, in the order of PEERS.
#define QUORVEL_BENCH_PEERS(Case)                                          \
  {                                                                        \
    QuorvelBenchGlibc##Case, QuorvelBenchStb##Case, QuorvelBenchFmt##Case, \
        QuorvelBenchFmtCompiled##Case                                      \
  }

// Our formatter as the module calls it: every module format is a literal, and its size goes
// along (the DEBUG call form and the assertion line both pass it).
#define QUORVEL_BENCH_OURS(Buffer, Format, ...)                 \
  AsciiSPrintSized((Buffer), bench::LINE_BUFFER_SIZE, (Format), \
                   KNOWN_FORMAT_SIZE<decltype((Format))>::Value, ##__VA_ARGS__)

// Out of line and with C names: see MeasuredCalls.h.
extern "C" {

__attribute__((noinline)) size_t QuorvelBenchOursAssertionLine(char *Buffer) {
  return QUORVEL_BENCH_OURS(Buffer, "ASSERT [%a] %a(%d): %a\n", "Quorvel", ASSERTION_PATH, LINE,
                            CONDITION);
}
__attribute__((noinline)) size_t QuorvelBenchGlibcAssertionLine(char *Buffer) {
  return size_t(snprintf(Buffer, bench::LINE_BUFFER_SIZE, "ASSERT [%s] %s(%d): %s\r\n", "Quorvel",
                         ASSERTION_PATH, int(LINE), CONDITION));
}

__attribute__((noinline)) size_t QuorvelBenchOursStatusAssertionLine(char *Buffer) {
  return QUORVEL_BENCH_OURS(Buffer, "\nASSERT_EFI_ERROR (Status = %r)\n", EFI_NOT_FOUND);
}
__attribute__((noinline)) size_t QuorvelBenchGlibcStatusAssertionLine(char *Buffer) {
  // The C library has no status conversion: it is handed the name our formatter looks up.
  return size_t(snprintf(Buffer, bench::LINE_BUFFER_SIZE, "\r\nASSERT_EFI_ERROR (Status = %s)\r\n",
                         "Not Found"));
}

__attribute__((noinline)) size_t QuorvelBenchOursIpmiFailureLine(char *Buffer) {
  return QUORVEL_BENCH_OURS(Buffer,
                            "[IPMI] Set System GUID (Tavex OEM Command 0x41) to BMC Failed.\n");
}
__attribute__((noinline)) size_t QuorvelBenchGlibcIpmiFailureLine(char *Buffer) {
  return size_t(snprintf(Buffer, bench::LINE_BUFFER_SIZE,
                         "[IPMI] Set System GUID (Tavex OEM Command 0x41) to BMC Failed.\r\n"));
}

__attribute__((noinline)) size_t QuorvelBenchOursText300(char *Buffer) {
  return QUORVEL_BENCH_OURS(Buffer, "%a", TEXT300);
}
__attribute__((noinline)) size_t QuorvelBenchGlibcText300(char *Buffer) {
  // snprintf returns the length the whole text would have had: it must walk all 300.
  const int Length = snprintf(Buffer, bench::LINE_BUFFER_SIZE, "%s", TEXT300);
  return Length < int(bench::LINE_BUFFER_SIZE) ? size_t(Length) : bench::LINE_BUFFER_SIZE - 1;
}

__attribute__((noinline)) void QuorvelBenchExcludedDebugLine() {
  DEBUG(DEBUG_INFO, "Excluded by the mask: %a %d\n", "never formatted", 1);
}

}  // extern "C"

namespace bench {

const std::vector<FORMAT_CASE> &FormatCases() {
  static const std::vector<FORMAT_CASE> CASES = {
      {"assertion-line", "ASSERT [%a] %a(%d): %a\\n, 34-character path",
       QuorvelBenchOursAssertionLine, QUORVEL_BENCH_PEERS(AssertionLine)},
      {"status-assertion-line", "\\nASSERT_EFI_ERROR (Status = %r)\\n with Not Found",
       QuorvelBenchOursStatusAssertionLine, QUORVEL_BENCH_PEERS(StatusAssertionLine)},
      {"ipmi-failure-line", "the IPMI failure line, no arguments", QuorvelBenchOursIpmiFailureLine,
       QUORVEL_BENCH_PEERS(IpmiFailureLine)},
      {"text-300-cut-at-255", "%a with a 300-character text", QuorvelBenchOursText300,
       QUORVEL_BENCH_PEERS(Text300)},
  };
  return CASES;
}

std::vector<std::string> CheckFormatCasesAgree() {
  std::vector<std::string> Problems;
  for (const FORMAT_CASE &Case : FormatCases()) {
    char Ours[LINE_BUFFER_SIZE];
    size_t OursLength = Case.Ours(Ours);
    for (size_t Peer = 0; Peer < PEER_COUNT; ++Peer) {
      char Theirs[LINE_BUFFER_SIZE];
      size_t TheirLength = Case.Peers[Peer](Theirs);
      if (OursLength != TheirLength || std::string(Ours) != std::string(Theirs)) {
        Problems.push_back(std::string(Case.Name) + ": ours gave " + std::to_string(OursLength) +
                           " characters \"" + Ours + "\", " + PEERS[Peer].Name + " " +
                           std::to_string(TheirLength) + " \"" + Theirs + "\"");
      }
    }
  }
  return Problems;
}

void SettleMaskToErrorOnly() {
  sim::Machine &Machine = *sim::CurrentMachine();
  // CMOS 0x7A..0x7D, least significant first: 0x80000000.
  Machine.Cmos().Write(0x7A, 0x00);
  Machine.Cmos().Write(0x7B, 0x00);
  Machine.Cmos().Write(0x7C, 0x00);
  Machine.Cmos().Write(0x7D, 0x80);
  ResetModuleGlobalsToLoadState();
  fake::Firmware &Firmware = *fake::Firmware::Current();
  DebugPrintMaskConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
}

}  // namespace bench
