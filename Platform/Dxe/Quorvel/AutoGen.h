// The start-up glue: the four lists that follow from the module description's library list
// (Quorvel.module). DriverImageEntry runs them.
#pragma once

#include <Uefi/UefiTables.h>

void RunConstructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS RunEntryList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
void RunDestructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS RunUnloadList(EFI_HANDLE ImageHandle);
