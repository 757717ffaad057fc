// The run-time debug print mask: where it comes from, when it becomes final, and the debug
// mask protocol through which other modules read and replace it.
//
// The constructor is the module's first: gST, gBS and the HOB library's list are not set yet,
// so it looks the HOB list up in the system table it is given and walks it from there, and
// the query reaches RaiseTPL/RestoreTPL through the system table saved here.
#include "Product/Library/DebugPrintMask/DebugPrintMask.h"

#include <Guid/ModuleGuids.h>
#include <ModuleSettings.h>
#include <Uefi/PiHob.h>

#include "Product/Kit/CmosLib.h"
#include "Product/Kit/HobLib.h"
#include "Product/Kit/UefiLib.h"

namespace {

// The mask in CMOS, least significant byte first.
constexpr UINT8 CMOS_MASK_BYTE0 = 0x7A;
constexpr UINT8 CMOS_MASK_BYTE1 = 0x7B;
constexpr UINT8 CMOS_MASK_BYTE2 = 0x7C;
constexpr UINT8 CMOS_MASK_BYTE3 = 0x7D;

// Bit 63 of DebugLevelPresetWord says that its low 32 bits are a mask.
constexpr UINT64 PRESET_WORD_VALID = 1ULL << 63;

// The mask is the first four data bytes of the mask HOB.
constexpr UINTN MASK_HOB_DATA_BYTES = 4;

constexpr DEBUG_MASK_INTERFACE LoadTimeDebugMaskInterface() {
  return {DEBUG_MASK_INTERFACE_REVISION, DebugMaskGet, DebugMaskSet};
}

UINT32 mDebugLevelMask = 0;
BOOLEAN mDebugLevelFinal = FALSE;
EFI_SYSTEM_TABLE *mSavedSystemTable = nullptr;

// Constant data: installed and uninstalled by this address.
DEBUG_MASK_INTERFACE mDebugMaskInterface = LoadTimeDebugMaskInterface();

// Looks for the mask HOB from Hob on; on finding it, stores its mask and settles. A mask HOB
// too short to hold four data bytes is not taken as the mask HOB: the walk goes on past it.
void TakeMaskFromHobList(const VOID *Hob) {
  for (Hob = GetNextGuidHob(&gGenericVariableGuid, Hob); Hob != nullptr;
       Hob = GetNextGuidHob(&gGenericVariableGuid,
                            NextHob(static_cast<const EFI_HOB_GENERIC_HEADER *>(Hob)))) {
    if (GetGuidHobDataSize(Hob) < MASK_HOB_DATA_BYTES) {
      continue;
    }
    // Byte by byte: the data follows the 24-byte header with no alignment promise.
    const UINT8 *Data = static_cast<const UINT8 *>(Hob) + sizeof(EFI_HOB_GUID_TYPE);
    mDebugLevelMask =
        UINT32(Data[0]) | UINT32(Data[1]) << 8 | UINT32(Data[2]) << 16 | UINT32(Data[3]) << 24;
    mDebugLevelFinal = TRUE;
    return;
  }
}

void TakeMaskFromPresetWord() {
  if ((gSettings.DebugLevelPresetWord & PRESET_WORD_VALID) != 0) {
    mDebugLevelMask = static_cast<UINT32>(gSettings.DebugLevelPresetWord);
    mDebugLevelFinal = TRUE;
  }
}

UINT32 ReadCmosMask() {
  // One read per statement: the bytes are read in index order.
  UINT32 Mask = CmosRead8(CMOS_MASK_BYTE0);
  Mask |= UINT32(CmosRead8(CMOS_MASK_BYTE1)) << 8;
  Mask |= UINT32(CmosRead8(CMOS_MASK_BYTE2)) << 16;
  Mask |= UINT32(CmosRead8(CMOS_MASK_BYTE3)) << 24;
  return Mask;
}

}  // namespace

EFI_STATUS EFIAPI DebugPrintMaskConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mDebugLevelMask = gSettings.DebugLevelInitialMask;
  if (mDebugLevelMask != 0) {
    mDebugLevelFinal = TRUE;
  } else if (SystemTable == nullptr || SystemTable->NumberOfTableEntries == 0) {
    // Without configuration tables (an early or stripped-down firmware) there is no HOB list:
    // only then may the build's preset word stand in for the mask HOB.
    TakeMaskFromPresetWord();
  } else {
    VOID *HobList = nullptr;
    EfiGetConfigurationTable(SystemTable, &gEfiHobListGuid, &HobList);
    TakeMaskFromHobList(HobList);
  }

  // The image entry always passes a system table. Without one there are no boot services to
  // install the protocol with or to probe the TPL through: the table stays unsaved, nothing
  // is installed, and queries keep returning DebugLevelInitialMask.
  if (SystemTable == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  mSavedSystemTable = SystemTable;

  EFI_STATUS Status = SystemTable->BootServices->InstallMultipleProtocolInterfaces(
      &ImageHandle, &gDebugMaskProtocolGuid, &mDebugMaskInterface, static_cast<void *>(nullptr));

  // At TPL_APPLICATION this settles the mask before the first DEBUG line can ask for it.
  QueryDebugLevelMask();
  return Status;
}

EFI_STATUS EFIAPI DebugPrintMaskDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return SystemTable->BootServices->UninstallMultipleProtocolInterfaces(
      ImageHandle, &gDebugMaskProtocolGuid, &mDebugMaskInterface, static_cast<void *>(nullptr));
}

namespace {

// The query before the mask is settled: out of line, so that the settled query, which every
// DEBUG line pays, is a test and a load without a stack frame.
__attribute__((noinline)) UINT32 QueryUnsettledDebugLevelMask() {
  if (mSavedSystemTable == nullptr) {
    return gSettings.DebugLevelInitialMask;
  }

  // Boot services offer no way to read the TPL; raising to the top returns it, and the
  // restore puts it straight back.
  EFI_BOOT_SERVICES *BootServices = mSavedSystemTable->BootServices;
  EFI_TPL CurrentTpl = BootServices->RaiseTPL(TPL_HIGH_LEVEL);
  BootServices->RestoreTPL(CurrentTpl);

  // Above TPL_CALLBACK the caller may be a notification that interrupted the boot flow: keep
  // the mask as it is and let a later query settle it.
  if (CurrentTpl > TPL_CALLBACK) {
    return mDebugLevelMask;
  }

  mDebugLevelFinal = TRUE;
  if (mDebugLevelMask == 0) {
    mDebugLevelMask = ReadCmosMask();
  }
  return mDebugLevelMask;
}

}  // namespace

UINT32 QueryDebugLevelMask() {
  if (mDebugLevelFinal && mSavedSystemTable != nullptr) {
    return mDebugLevelMask;
  }
  return QueryUnsettledDebugLevelMask();
}

EFI_STATUS EFIAPI DebugMaskGet(DEBUG_MASK_INTERFACE *, UINT64 *CurrentDebugMask) {
  if (CurrentDebugMask == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The mask as it stands: reading it must not settle it.
  *CurrentDebugMask = mDebugLevelMask;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DebugMaskSet(DEBUG_MASK_INTERFACE *, UINT64 NewDebugMask) {
  // Whether the mask is settled stays as it was: a mask set to 0 before settling is still
  // loaded from CMOS by the settling query.
  mDebugLevelMask = static_cast<UINT32>(NewDebugMask);
  return EFI_SUCCESS;
}

BOOLEAN DebugLevelMaskSettled() { return mDebugLevelFinal; }

void DebugPrintMaskResetState() {
  mDebugLevelMask = 0;
  mDebugLevelFinal = FALSE;
  mSavedSystemTable = nullptr;
  mDebugMaskInterface = LoadTimeDebugMaskInterface();
}
