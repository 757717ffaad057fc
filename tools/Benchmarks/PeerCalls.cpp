// The formatting peers on the same four lines: stb_sprintf, and {fmt} both with the format parsed
// at run time and with FMT_COMPILE. Each writes into the module's 256-byte line buffer, cuts at
// 255 characters and ends the text with a zero, so that its output can be compared byte for byte
// with ours (MeasuredCalls.h says how the formats are made equivalent).
//
// Kept apart from MeasuredCalls.cpp: the stb implementation is compiled here, without the
// project's warning flags, which a third-party header is not written against.
#define STB_SPRINTF_IMPLEMENTATION
#define STB_SPRINTF_STATIC
#include <stb/stb_sprintf.h>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "tools/Benchmarks/MeasuredCalls.h"

namespace {

constexpr size_t ROOM = bench::LINE_BUFFER_SIZE - 1;

// stbsp_snprintf returns the length the whole text would have had, as snprintf does.
size_t Clamped(int Length) { return Length < int(ROOM) ? size_t(Length) : ROOM; }

// {fmt} writes at most ROOM characters and does not terminate the text.
template <typename Result>
size_t Terminated(char *Buffer, Result Written) {
  *Written.out = '\0';
  return size_t(Written.out - Buffer);
}

}  // namespace

// Out of line and with C names, like the calls of MeasuredCalls.cpp.
extern "C" {

__attribute__((noinline)) size_t QuorvelBenchStbAssertionLine(char *Buffer) {
  return Clamped(stbsp_snprintf(Buffer, int(bench::LINE_BUFFER_SIZE), "ASSERT [%s] %s(%d): %s\r\n",
                                bench::ASSERTION_MODULE, bench::ASSERTION_PATH_TEXT,
                                int(bench::ASSERTION_LINE), bench::ASSERTION_CONDITION));
}
__attribute__((noinline)) size_t QuorvelBenchFmtAssertionLine(char *Buffer) {
  return Terminated(
      Buffer, fmt::format_to_n(Buffer, ROOM, "ASSERT [{}] {}({}): {}\r\n", bench::ASSERTION_MODULE,
                               bench::ASSERTION_PATH_TEXT, int(bench::ASSERTION_LINE),
                               bench::ASSERTION_CONDITION));
}
__attribute__((noinline)) size_t QuorvelBenchFmtCompiledAssertionLine(char *Buffer) {
  return Terminated(Buffer,
                    fmt::format_to_n(Buffer, ROOM, FMT_COMPILE("ASSERT [{}] {}({}): {}\r\n"),
                                     bench::ASSERTION_MODULE, bench::ASSERTION_PATH_TEXT,
                                     int(bench::ASSERTION_LINE), bench::ASSERTION_CONDITION));
}

__attribute__((noinline)) size_t QuorvelBenchStbStatusAssertionLine(char *Buffer) {
  return Clamped(stbsp_snprintf(Buffer, int(bench::LINE_BUFFER_SIZE),
                                "\r\nASSERT_EFI_ERROR (Status = %s)\r\n", bench::NOT_FOUND_NAME));
}
__attribute__((noinline)) size_t QuorvelBenchFmtStatusAssertionLine(char *Buffer) {
  return Terminated(Buffer, fmt::format_to_n(Buffer, ROOM, "\r\nASSERT_EFI_ERROR (Status = {})\r\n",
                                             bench::NOT_FOUND_NAME));
}
__attribute__((noinline)) size_t QuorvelBenchFmtCompiledStatusAssertionLine(char *Buffer) {
  return Terminated(
      Buffer, fmt::format_to_n(Buffer, ROOM, FMT_COMPILE("\r\nASSERT_EFI_ERROR (Status = {})\r\n"),
                               bench::NOT_FOUND_NAME));
}

#define QUORVEL_BENCH_IPMI_LINE "[IPMI] Set System GUID (Tavex OEM Command 0x41) to BMC Failed.\r\n"
__attribute__((noinline)) size_t QuorvelBenchStbIpmiFailureLine(char *Buffer) {
  return Clamped(stbsp_snprintf(Buffer, int(bench::LINE_BUFFER_SIZE), QUORVEL_BENCH_IPMI_LINE));
}
__attribute__((noinline)) size_t QuorvelBenchFmtIpmiFailureLine(char *Buffer) {
  return Terminated(Buffer, fmt::format_to_n(Buffer, ROOM, QUORVEL_BENCH_IPMI_LINE));
}
__attribute__((noinline)) size_t QuorvelBenchFmtCompiledIpmiFailureLine(char *Buffer) {
  return Terminated(Buffer, fmt::format_to_n(Buffer, ROOM, FMT_COMPILE(QUORVEL_BENCH_IPMI_LINE)));
}
#undef QUORVEL_BENCH_IPMI_LINE

__attribute__((noinline)) size_t QuorvelBenchStbText300(char *Buffer) {
  return Clamped(stbsp_snprintf(Buffer, int(bench::LINE_BUFFER_SIZE), "%s", bench::TEXT300_TEXT));
}
__attribute__((noinline)) size_t QuorvelBenchFmtText300(char *Buffer) {
  return Terminated(Buffer, fmt::format_to_n(Buffer, ROOM, "{}", bench::TEXT300_TEXT));
}
__attribute__((noinline)) size_t QuorvelBenchFmtCompiledText300(char *Buffer) {
  return Terminated(Buffer, fmt::format_to_n(Buffer, ROOM, FMT_COMPILE("{}"), bench::TEXT300_TEXT));
}

}  // extern "C"
