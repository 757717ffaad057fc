// The operations behind DEBUG, ASSERT and ASSERT_EFI_ERROR: format into a stack buffer, send
// it to both console UARTs, and stop after a failed assertion as DebugPropertyMask selects.
#include "Product/Library/DebugOutput/DebugLib.h"

#include <stdarg.h>

#include "Product/Kit/BaseLib.h"
#include "Product/Kit/CpuAccess.h"
#include "Product/Kit/IoLib.h"
#include "Product/Kit/PrintLib.h"
#include "Product/Library/DebugPrintMask/DebugPrintMask.h"
#include "Product/Library/DualUartConsole/SerialPortLib.h"

namespace {

// POST-code port: a port analyser or the platform's debug display shows where a halted
// machine is. The markers read "Loop" and "LEnd" from the most significant byte down.
constexpr UINTN ASSERT_MARKER_PORT = 0xE8;
constexpr UINT32 DEAD_LOOP_ENTER_MARKER = 0x4C6F6F70;
constexpr UINT32 DEAD_LOOP_LEAVE_MARKER = 0x4C456E64;

void WriteToConsole(const CHAR8 *Buffer) {
  // The console's result is ignored: a DEBUG line has nowhere to report a lost write.
  SerialConsoleWrite(reinterpret_cast<const UINT8 *>(Buffer), AsciiStrLen(Buffer));
}

// The assertion text is measured without the string-length bound: a failed bound check is
// itself reported through here, and measuring with the check would fail it again, without end.
// The formatter always ends the text inside the buffer.
void WriteAssertionToConsole(const CHAR8 *Buffer, UINTN BufferSize) {
  UINTN Length = 0;
  while (Length + 1 < BufferSize && Buffer[Length] != '\0') {
    Length++;
  }
  SerialConsoleWrite(reinterpret_cast<const UINT8 *>(Buffer), Length);
}

// Each line is formatted into its own stack buffer, so DEBUG may run at any TPL, also
// inside a notification that interrupted another line.
void FormatAndWrite(const CHAR8 *Format, UINTN FormatSize, va_list Marker) {
  CHAR8 Buffer[MAX_DEBUG_MESSAGE_LENGTH];
  AsciiVSPrintSized(Buffer, sizeof(Buffer), Format, FormatSize, Marker);
  WriteToConsole(Buffer);
}

void ReportNullFormat() {
  if (DebugAssertEnabled()) {
    ReportAssertion(__FILE__, __LINE__, "Format != ((void *) 0)");
  }
}

}  // namespace

void PrintDebugLine(UINTN Level, const CHAR8 *Format, ...) {
  if (Format == nullptr) {
    ReportNullFormat();
    return;
  }

  // Queried for every line, even one that is dropped: the query may settle the mask.
  if ((Level & QueryDebugLevelMask()) == 0) {
    return;
  }

  va_list Marker;
  va_start(Marker, Format);
  FormatAndWrite(Format, 0, Marker);
  va_end(Marker);
}

void WriteDebugLine(UINTN FormatSize, const CHAR8 *Format, ...) {
  if (Format == nullptr) {
    ReportNullFormat();
    return;
  }
  va_list Marker;
  va_start(Marker, Format);
  FormatAndWrite(Format, FormatSize, Marker);
  va_end(Marker);
}

void ReportAssertion(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description) {
  // Printed whatever the DEBUG settings and the run-time mask say.
  CHAR8 Buffer[MAX_DEBUG_MESSAGE_LENGTH];
  static constexpr CHAR8 ASSERTION_FORMAT[] = "ASSERT [%a] %a(%d): %a\n";
  AsciiSPrintSized(Buffer, sizeof(Buffer), ASSERTION_FORMAT, sizeof(ASSERTION_FORMAT),
                   gSettings.ModuleBaseName, FileName, LineNumber, Description);
  WriteAssertionToConsole(Buffer, sizeof(Buffer));

  if ((gSettings.DebugPropertyMask & DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED) != 0) {
    CpuBreakpoint();
  } else if ((gSettings.DebugPropertyMask & DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED) != 0) {
    AssertDeadLoop();
  }
}

void ReportStatusAssertion(const CHAR8 *FileName, UINTN LineNumber, EFI_STATUS Status) {
  DEBUG(DEBUG_LEVEL_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", Status);
  ReportAssertion(FileName, LineNumber, "!EFI_ERROR (Status)");
}

void AssertDeadLoop() {
  IoWrite32(ASSERT_MARKER_PORT, DEAD_LOOP_ENTER_MARKER);
  // Only a debugger ends this loop, by writing the index: volatile, so that every pass reads
  // it from memory and the loop cannot be folded away.
  volatile UINTN Index = 0;
  while (Index == 0) {
    CpuDeadLoopPass(&Index);
  }
  IoWrite32(ASSERT_MARKER_PORT, DEAD_LOOP_LEAVE_MARKER);
}

EFI_STATUS DebugLibConstructor() { return SerialConsoleInitialize(); }
