// The debug output library: the implementation of the kit's debug interface
// (Product/Kit/DebugLib.h) on the module's console, and what only this library offers.
#pragma once

#include <Uefi/UefiTables.h>
#include "Product/Kit/DebugLib.h"

// Size of the stack buffer every DEBUG and assertion line is formatted into.
constexpr UINTN MAX_DEBUG_MESSAGE_LENGTH = 256;

// Writes "pooL" to port 0xE8, spins until a debugger changes the loop index, writes "dnEL".
void AssertDeadLoop();

// The debug library's constructor: initializes the console and returns its status.
EFI_STATUS DebugLibConstructor();

// The same in the library constructor form the start-up glue calls: the console needs neither
// the image handle nor the system table.
inline EFI_STATUS DebugLibConstructor(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  return DebugLibConstructor();
}
