// The image's entry point and its unload handler, and the start-up glue they run.
#pragma once

#include <Uefi/UefiTables.h>

extern "C" EFI_STATUS EFIAPI DriverImageEntry(EFI_HANDLE ImageHandle,
                                              EFI_SYSTEM_TABLE *SystemTable);
extern "C" EFI_STATUS EFIAPI DriverImageUnload(EFI_HANDLE ImageHandle);

// The start-up glue. The entry point knows only these four lists; the module that links this
// entry point supplies them, generated from its module description (its AutoGen.cpp), so the
// entry point does not know which libraries or which driver it starts.

// Runs each library constructor in the order of the module's library list, asserting each
// status at its own site and going on whatever it was.
void RunConstructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Calls the module's entry point and returns its status.
EFI_STATUS RunEntryList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Runs the library destructors, in the order of the library list, asserting each status;
// returns the first failure, or EFI_SUCCESS.
EFI_STATUS RunDestructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Runs the module's own unload handlers; EFI_SUCCESS when it has none.
EFI_STATUS RunUnloadList(EFI_HANDLE ImageHandle);
