// DEBUG, ASSERT and ASSERT_EFI_ERROR: the debug interface the kit and the libraries write to.
//
// This header is the contract; it names no implementation. The call-site tests live here
// and run first, in this order: DebugPropertyMask bit 0x02, then FixedPrintLevelMask, for
// DEBUG; bit 0x01 for the assertions, before the condition is even evaluated. Only then is
// one of the operations below called. The module's debug library supplies those operations
// (WriteDebugLine, PrintDebugLine, ReportAssertion, ReportStatusAssertion), and its debug
// print mask library supplies QueryDebugLevelMask; the build links them in.
#pragma once

#include <ModuleSettings.h>

#include <Uefi/UefiBaseType.h>
#include "Product/Kit/PrintLib.h"

constexpr UINTN DEBUG_LEVEL_ERROR = 0x80000000;

constexpr UINT8 DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED = 0x01;
constexpr UINT8 DEBUG_PROPERTY_DEBUG_PRINT_ENABLED = 0x02;
constexpr UINT8 DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED = 0x10;
constexpr UINT8 DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED = 0x20;

// The run-time mask to use now. May settle it; may run at any TPL.
UINT32 QueryDebugLevelMask();

// Formats one DEBUG line and writes it to the console when Level shares a bit with the
// run-time mask. A null Format is reported as an assertion and prints nothing.
void PrintDebugLine(UINTN Level, const CHAR8 *Format, ...);

// The second half of PrintDebugLine, for a caller that has already found the level in the
// run-time mask (the DEBUG call form): reports a null Format, otherwise formats and writes.
// FormatSize is the size the format is known to have, 0 when it is not known (see
// AsciiVSPrintSized).
void WriteDebugLine(UINTN FormatSize, const CHAR8 *Format, ...);

// Prints "ASSERT [<module>] <file>(<line>): <text>" and then stops as DebugPropertyMask
// selects: breakpoint, dead loop, or nothing. Returns to the call site afterwards.
void ReportAssertion(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description);

// What a failed ASSERT_EFI_ERROR does: the DEBUG line "\nASSERT_EFI_ERROR (Status = %r)\n" at
// DEBUG_LEVEL_ERROR, under both setting tests and the run-time mask, then ReportAssertion
// with "!EFI_ERROR (Status)" and the call site's file and line.
void ReportStatusAssertion(const CHAR8 *FileName, UINTN LineNumber, EFI_STATUS Status);

inline bool DebugPrintEnabled() {
  return (gSettings.DebugPropertyMask & DEBUG_PROPERTY_DEBUG_PRINT_ENABLED) != 0;
}
inline bool DebugAssertEnabled() {
  return (gSettings.DebugPropertyMask & DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED) != 0;
}
inline bool DebugPrintLevelEnabled(UINTN Level) {
  return (Level & UINTN(gSettings.FixedPrintLevelMask)) != 0;
}
// A function, not a comparison in the macro: a string literal compared with nullptr draws a
// warning, and this folds away just the same.
inline bool IsNullFormat(const CHAR8 *Format) { return Format == nullptr; }

// The run-time mask is asked at the call site, so a line the mask excludes costs the two
// setting tests and one query and never enters the variadic formatter. A null format skips
// the query and goes on to be reported by WriteDebugLine. A literal format's size goes along,
// so that its text can be searched a word at a time.
#define DEBUG(Level, Format, ...)                                                              \
  do {                                                                                         \
    if (DebugPrintEnabled() && DebugPrintLevelEnabled(Level)) {                                \
      if (IsNullFormat(Format) || ((Level)&UINTN(QueryDebugLevelMask())) != 0) {               \
        WriteDebugLine(KNOWN_FORMAT_SIZE<decltype((Format))>::Value, (Format), ##__VA_ARGS__); \
      }                                                                                        \
    }                                                                                          \
  } while (false)

// The condition's text is taken after macro expansion, so NULL prints as ((void *) 0).
#define DEBUG_EXPANDED_TEXT(Expression) DEBUG_TEXT_OF(Expression)
#define DEBUG_TEXT_OF(Expression) #Expression

#define ASSERT(Expression)                                                    \
  do {                                                                        \
    if (DebugAssertEnabled()) {                                               \
      if (!(Expression)) {                                                    \
        ReportAssertion(__FILE__, __LINE__, DEBUG_EXPANDED_TEXT(Expression)); \
      }                                                                       \
    }                                                                         \
  } while (false)

// The status is evaluated once, so a call expression as argument runs once. The two tests
// stay at the call site; what follows a failure is one call, not a DEBUG line and an
// assertion written out at every site.
#define ASSERT_EFI_ERROR(StatusParameter)                           \
  do {                                                              \
    if (DebugAssertEnabled()) {                                     \
      const EFI_STATUS AssertedStatus_ = (StatusParameter);         \
      if (EFI_ERROR(AssertedStatus_)) {                             \
        ReportStatusAssertion(__FILE__, __LINE__, AssertedStatus_); \
      }                                                             \
    }                                                               \
  } while (false)
