#include "FirmwareChain/BootHarness/Observe.h"

#include <Guid/ModuleGuids.h>
#include <Protocol/DebugMask.h>
#include <Uefi/PiHob.h>

#include "FirmwareChain/BootHarness/HarnessIo.h"
#include "FirmwareChain/BootHarness/World.h"

namespace {

constexpr CHAR16 MFG_SYSTEM_UUID_NAME[] = u"MfgSystemUuid";

// Bounds on what the harness walks in firmware memory: a list that is longer than this is
// reported as cut short rather than followed into the weeds.
constexpr UINTN MAX_HOBS = 100000;
constexpr UINTN MAX_PATH_NODES = 32;
constexpr UINTN MAX_SHOWN_BYTES = 64;

void SayGuid(const EFI_GUID &Guid) {
  constexpr CHAR8 DIGITS[] = "0123456789ABCDEF";
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(&Guid);
  // The first three fields are little endian; the last eight bytes are in stored order.
  constexpr UINT8 ORDER[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  CHAR8 Text[37];
  UINTN At = 0;
  for (UINTN Index = 0; Index < 16; Index++) {
    if (Index == 4 || Index == 6 || Index == 8 || Index == 10) {
      Text[At++] = '-';
    }
    UINT8 Byte = Bytes[ORDER[Index]];
    Text[At++] = DIGITS[Byte >> 4];
    Text[At++] = DIGITS[Byte & 0xF];
  }
  Text[At] = '\0';
  Say(Text);
}

void SayBytes(const UINT8 *Bytes, UINTN Size) {
  for (UINTN Index = 0; Index < Size && Index < MAX_SHOWN_BYTES; Index++) {
    Say(Index == 0 ? "" : " ");
    SayByte(Bytes[Index]);
  }
  if (Size > MAX_SHOWN_BYTES) {
    Say(" ...");
  }
}

UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return static_cast<UINTN>(Node->Length[0]) | static_cast<UINTN>(Node->Length[1]) << 8;
}

// A device path as "TT/SS[:detail]" per node, blank separated: GUIDs of firmware-volume
// nodes, the text of file-path nodes. The end node closes it.
void SayDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) {
    Say("none");
    return;
  }
  const auto *Node = Path;
  for (UINTN Count = 0; Count < MAX_PATH_NODES; Count++) {
    if (Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      Say(Count == 0 ? "end" : "");
      return;
    }
    UINTN Length = NodeLength(Node);
    if (Count != 0) {
      Say(" ");
    }
    SayByte(Node->Type);
    Say("/");
    SayByte(Node->SubType);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      Say(":bad-length");
      return;
    }
    const UINT8 *Data = reinterpret_cast<const UINT8 *>(Node + 1);
    UINTN DataSize = Length - sizeof(EFI_DEVICE_PATH_PROTOCOL);
    if (Node->Type == MEDIA_DEVICE_PATH &&
        (Node->SubType == MEDIA_PIWG_FW_FILE_DP || Node->SubType == MEDIA_PIWG_FW_VOL_DP) &&
        DataSize >= sizeof(EFI_GUID)) {
      Say(":");
      SayGuid(*reinterpret_cast<const EFI_GUID *>(Data));
    } else if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_FILEPATH_DP) {
      // UCS-2 text; anything outside printable ASCII is shown as '?'. Blanks would split the
      // runner's fields, so they are shown as '_'.
      CHAR8 Text[2] = {0, 0};
      Say(":");
      for (UINTN At = 0; At + 1 < DataSize; At += 2) {
        UINT16 Unit = static_cast<UINT16>(Data[At] | Data[At + 1] << 8);
        if (Unit == 0) {
          break;
        }
        Text[0] = Unit == ' ' ? '_' : (Unit > 0x20 && Unit < 0x7F ? static_cast<CHAR8>(Unit) : '?');
        Say(Text);
      }
    } else {
      // The first bytes in hex, run together: one field per node.
      Say(":");
      for (UINTN At = 0; At < DataSize && At < 8; At++) {
        SayByte(Data[At]);
      }
    }
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
        reinterpret_cast<const UINT8 *>(Node) + Length);
  }
  Say(" cut-short");
}

void SayStatus(const CHAR8 *Key, EFI_STATUS Status) {
  Say(Key);
  SayHex(Status);
}

// ---- The variable --------------------------------------------------------------------------

void ObserveVariable() {
  UINT8 Data[64];
  UINTN Size = sizeof(Data);
  UINT32 Attributes = 0;
  EFI_STATUS Status =
      gRT->GetVariable(MFG_SYSTEM_UUID_NAME, &gMfgSystemUuidVendorGuid, &Attributes, &Size, Data);
  Say("OBSERVE variable MfgSystemUuid");
  SayStatus(" status=", Status);
  if (Status == EFI_SUCCESS || Status == EFI_BUFFER_TOO_SMALL) {
    Say(" size=");
    SayDec(Size);
  }
  if (Status == EFI_SUCCESS) {
    Say(" attributes=");
    SayHex(Attributes);
    Say(" data=");
    SayBytes(Data, Size);
  }
  Say("\n");
}

// ---- HOBs ----------------------------------------------------------------------------------

const EFI_HOB_GENERIC_HEADER *FirmwareHobList() {
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (SameGuid(gST->ConfigurationTable[Index].VendorGuid, gEfiHobListGuid)) {
      return static_cast<const EFI_HOB_GENERIC_HEADER *>(
          gST->ConfigurationTable[Index].VendorTable);
    }
  }
  return nullptr;
}

void ObserveHobs() {
  const EFI_HOB_GENERIC_HEADER *Hob = FirmwareHobList();
  Say("OBSERVE hob-list address=");
  SayHex(reinterpret_cast<UINT64>(Hob));
  Say("\n");
  if (Hob == nullptr) {
    return;
  }
  UINTN Walked = 0;
  UINTN UuidHobs = 0;
  UINTN MaskHobs = 0;
  for (; Walked < MAX_HOBS; Walked++) {
    if (Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Hob->HobLength < sizeof(*Hob)) {
      break;
    }
    if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        Hob->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      const auto *Guided = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob);
      bool Uuid = SameGuid(Guided->Name, gSystemUuidHobGuid);
      bool Mask = SameGuid(Guided->Name, gGenericVariableGuid);
      if (Uuid || Mask) {
        UuidHobs += Uuid ? 1 : 0;
        MaskHobs += Mask ? 1 : 0;
        Say(Uuid ? "OBSERVE hob system-uuid" : "OBSERVE hob debug-mask");
        Say(" address=");
        SayHex(reinterpret_cast<UINT64>(Hob));
        Say(" length=");
        SayDec(Hob->HobLength);
        Say(" data=");
        SayBytes(reinterpret_cast<const UINT8 *>(Guided + 1),
                 Hob->HobLength - sizeof(EFI_HOB_GUID_TYPE));
        Say("\n");
      }
    }
    Hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<const UINT8 *>(Hob) +
                                                           Hob->HobLength);
  }
  Say("OBSERVE hob-walk hobs=");
  SayDec(Walked);
  Say(Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST ? " ended=1" : " ended=0");
  Say(" system-uuid=");
  SayDec(UuidHobs);
  Say(" debug-mask=");
  SayDec(MaskHobs);
  Say("\n");
}

// ---- The chipset -----------------------------------------------------------------------------

// The LPC bridge's decode dword (00:1f.0, register 0x80 on q35), which the driver's serial
// bring-up programs. Read through 0xCF8/0xCFC with the address register put back: the one
// port write the observer makes.
void ObserveChipset() {
  constexpr UINT8 LPC_DEVICE = 31;
  constexpr UINT8 LPC_DECODE_REGISTER = 0x80;
  Say("OBSERVE chipset lpc-decode=");
  SayHex(PciConfigRead32(0, LPC_DEVICE, 0, LPC_DECODE_REGISTER));
  Say("\n");
}

// ---- Images and the debug mask protocol ------------------------------------------------------

void SayImage(EFI_HANDLE Handle) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(Handle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR(Status)) {
    SayStatus(" loaded-image=", Status);
    return;
  }
  Say(" base=");
  SayHex(reinterpret_cast<UINT64>(Loaded->ImageBase));
  Say(" size=");
  SayHex(Loaded->ImageSize);
  Say(" code-type=");
  SayDec(Loaded->ImageCodeType);
  Say(Loaded->ParentHandle == gImageHandle ? " parent=harness" : " parent=firmware");
  Say(" device=");
  SayHex(reinterpret_cast<UINT64>(Loaded->DeviceHandle));
  Say(" file=[");
  SayDevicePath(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Loaded->FilePath));
  Say("] volume=[");
  EFI_DEVICE_PATH_PROTOCOL *Volume = nullptr;
  if (Loaded->DeviceHandle != nullptr &&
      !EFI_ERROR(gBS->HandleProtocol(Loaded->DeviceHandle, &gHarnessDevicePathProtocolGuid,
                                     reinterpret_cast<VOID **>(&Volume)))) {
    SayDevicePath(Volume);
  } else {
    Say("none");
  }
  Say("]");
}

// Every handle carrying Protocol (none when the lookup fails), announced on one line:
// "OBSERVE <Header><Name> status=<status><CountLabel><count>". The caller frees *Handles.
UINTN LocateAndSay(const EFI_GUID &Protocol, EFI_HANDLE **Handles, const CHAR8 *Header,
                   const CHAR8 *Name, const CHAR8 *CountLabel) {
  UINTN Count = 0;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &Protocol, nullptr, &Count, Handles);
  if (EFI_ERROR(Status)) {
    Count = 0;
  }
  Say("OBSERVE ");
  Say(Header);
  if (Name != nullptr) {
    Say(Name);
  }
  SayStatus(" status=", Status);
  Say(CountLabel);
  SayDec(Count);
  Say("\n");
  return Count;
}

void ObserveMaskProtocol() {
  EFI_HANDLE *Handles = nullptr;
  const UINTN Count =
      LocateAndSay(gDebugMaskProtocolGuid, &Handles, "mask-protocol", nullptr, " handles=");
  for (UINTN Index = 0; Index < Count; Index++) {
    DEBUG_MASK_INTERFACE *Mask = nullptr;
    EFI_STATUS Status = gBS->HandleProtocol(Handles[Index], &gDebugMaskProtocolGuid,
                                            reinterpret_cast<VOID **>(&Mask));
    Say("OBSERVE mask-handle handle=");
    SayHex(reinterpret_cast<UINT64>(Handles[Index]));
    if (EFI_ERROR(Status) || Mask == nullptr) {
      SayStatus(" interface-status=", Status);
    } else {
      Say(" interface=");
      SayHex(reinterpret_cast<UINT64>(Mask));
      Say(" revision=");
      SayHex(Mask->Revision);
      if (Mask->DebugMaskGet != nullptr) {
        UINT64 Current = 0;
        Status = Mask->DebugMaskGet(Mask, &Current);
        SayStatus(" get-status=", Status);
        Say(" mask=");
        SayHex(Current);
      } else {
        Say(" get=null");
      }
    }
    SayImage(Handles[Index]);
    Say("\n");
  }
  if (Handles != nullptr) {
    gBS->FreePool(Handles);
  }
}

// Every handle with the protocol, and the image each one is (when it is an image handle): who
// installed the IPMI transport, how many times variable writes were announced.
void ObserveProtocolHandles(const CHAR8 *Name, const EFI_GUID &Protocol) {
  EFI_HANDLE *Handles = nullptr;
  const UINTN Count = LocateAndSay(Protocol, &Handles, "protocol ", Name, " handles=");
  for (UINTN Index = 0; Index < Count; Index++) {
    Say("OBSERVE protocol-handle ");
    Say(Name);
    Say(" handle=");
    SayHex(reinterpret_cast<UINT64>(Handles[Index]));
    SayImage(Handles[Index]);
    Say("\n");
  }
  if (Handles != nullptr) {
    gBS->FreePool(Handles);
  }
}

// Every loaded image in the handle database's order, which is the order the images were
// loaded in: dispatch order for the drivers from flash.
void ObserveImages() {
  EFI_HANDLE *Handles = nullptr;
  const UINTN Count =
      LocateAndSay(gEfiLoadedImageProtocolGuid, &Handles, "images", nullptr, " count=");
  for (UINTN Index = 0; Index < Count; Index++) {
    Say("OBSERVE image index=");
    SayDec(Index);
    Say(" handle=");
    SayHex(reinterpret_cast<UINT64>(Handles[Index]));
    SayImage(Handles[Index]);
    Say("\n");
  }
  if (Handles != nullptr) {
    gBS->FreePool(Handles);
  }
}

}  // namespace

bool RunObserver() {
  Say("MODE observe\n");
  ObserveVariable();
  ObserveHobs();
  ObserveChipset();
  ObserveMaskProtocol();
  ObserveProtocolHandles("ipmi-transport", gIpmiTransportProtocolGuid);
  ObserveProtocolHandles("variable-write", gEfiVariableWriteArchProtocolGuid);
  ObserveImages();
  Say("OBSERVE end\n");
  return true;
}

bool RunManufacture() {
  Say("MODE manufacture\n");
  EFI_STATUS Status = WriteMfgSystemUuid(16);
  Say("MANUFACTURE set-variable name=MfgSystemUuid attributes=0x7 size=16");
  SayStatus(" status=", Status);
  Say("\n");
  UINTN Size = MfgSystemUuidSize();
  Say("MANUFACTURE read-back size=");
  SayDec(Size);
  Say("\n");
  return Status == EFI_SUCCESS && Size == 16;
}
