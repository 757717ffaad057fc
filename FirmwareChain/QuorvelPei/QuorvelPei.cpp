// The PEI module's entry: read the fw_cfg files, build the GUID HOBs the driver looks for, and
// give the bridges on the console UART's PCI path their bus numbers and I/O window.
#include "FirmwareChain/QuorvelPei/QuorvelPei.h"

#include <Guid/ModuleGuids.h>

#include "FirmwareChain/QuorvelPei/FwCfgFile.h"
#include "FirmwareChain/QuorvelPei/SerialPciPath.h"

EFI_STATUS BuildGuidDataHob(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID &Name,
                            const VOID *Data, UINT16 Size) {
  // The next HOB must start 8-byte aligned, so the length covers the data rounded up.
  const UINT16 Length = UINT16((sizeof(EFI_HOB_GUID_TYPE) + Size + 7U) & ~7U);
  VOID *Hob = nullptr;
  const EFI_STATUS Status =
      (*PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, Length, &Hob);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Hob == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The core filled in the generic header; the name and the data are ours to write.
  auto *Bytes = static_cast<UINT8 *>(Hob);
  const auto *NameBytes = reinterpret_cast<const UINT8 *>(&Name);
  for (UINT32 Index = 0; Index < sizeof(EFI_GUID); Index++) {
    Bytes[sizeof(EFI_HOB_GENERIC_HEADER) + Index] = NameBytes[Index];
  }
  const auto *DataBytes = static_cast<const UINT8 *>(Data);
  for (UINT32 Index = sizeof(EFI_HOB_GUID_TYPE); Index < Length; Index++) {
    const UINT32 Offset = Index - UINT32(sizeof(EFI_HOB_GUID_TYPE));
    Bytes[Index] = Offset < Size ? DataBytes[Offset] : 0;
  }
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI QuorvelPeiEntry(EFI_PEI_FILE_HANDLE,
                                             const EFI_PEI_SERVICES **PeiServices) {
  if (PeiServices == nullptr || *PeiServices == nullptr || !FwCfgPresent()) {
    return EFI_SUCCESS;
  }

  // First, so that HOB memory running out cannot keep the console's path from being set up.
  SetUpSerialPciPath();

  UINT8 Uuid[SYSTEM_UUID_BYTES];
  if (FwCfgReadFileOfSize(SYSTEM_UUID_FILE, Uuid, sizeof(Uuid))) {
    const EFI_STATUS Status = BuildGuidDataHob(PeiServices, gSystemUuidHobGuid, Uuid, sizeof(Uuid));
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }

  UINT8 Mask[DEBUG_MASK_BYTES];
  if (FwCfgReadFileOfSize(DEBUG_MASK_FILE, Mask, sizeof(Mask))) {
    const EFI_STATUS Status =
        BuildGuidDataHob(PeiServices, gGenericVariableGuid, Mask, sizeof(Mask));
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}
