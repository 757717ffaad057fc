/*
 * Sets up the firmware surroundings of a driver load through UEFI boot and runtime services, and
 * records what the driver does in them. The four global pointers start out null and must be filled
 * before any function that calls the firmware. CaptureFirmwareHobList has to come before the
 * functions that install or restore a HOB list, because they use the address and size it saved.
 * The recorder and the breakpoint hook run inside the driver's own calls and exceptions and leave
 * their findings in module variables, which the accessors read afterwards. Those variables carry
 * over from load to load until ArmIpmiTransport and ResetBreakpoints clear them.
 */
#include "FirmwareChain/BootHarness/World.h"

#include <Guid/ModuleGuids.h>
#include <Uefi/PiHob.h>

#include "FirmwareChain/BootHarness/HarnessIo.h"

EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;
EFI_RUNTIME_SERVICES *gRT = nullptr;

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  const auto *Left = reinterpret_cast<const UINT8 *>(&A);
  const auto *Right = reinterpret_cast<const UINT8 *>(&B);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (Left[Index] != Right[Index]) {
      return false;
    }
  }
  return true;
}

namespace {

// Copies upwards, so overlapping ranges come out right only when To lies below From. Size 0
// touches neither pointer.
void CopyBytes(VOID *To, const VOID *From, UINTN Size) {
  auto *Target = static_cast<UINT8 *>(To);
  const auto *Source = static_cast<const UINT8 *>(From);
  for (UINTN Index = 0; Index < Size; Index++) {
    Target[Index] = Source[Index];
  }
}

// ---- HOBs ----------------------------------------------------------------------------------

VOID *mFirmwareHobList = nullptr;
// Includes the end-of-list HOB, so a copy of this many bytes is a terminated list.
UINTN mFirmwareHobListSize = 0;

// GUID HOB sizes stay multiples of 8, as every HOB producer keeps them.
constexpr UINT16 UUID_HOB_LENGTH = sizeof(EFI_HOB_GUID_TYPE) + 16;
// The mask needs 4 bytes but gets 8 to keep the alignment. With the 24-byte GUID HOB header the
// two lengths are 40 and 32.
constexpr UINT16 MASK_HOB_LENGTH = sizeof(EFI_HOB_GUID_TYPE) + 8;
static_assert(UUID_HOB_LENGTH % 8 == 0 && MASK_HOB_LENGTH % 8 == 0, "HOB lengths stay aligned");

// Writes a header and a zeroed payload at At, which must have room for Length bytes, and returns
// the payload's address. The zeroing matters because pool memory arrives with arbitrary contents
// and the mask fills only half of its payload.
UINT8 *PutGuidHob(UINT8 *At, const EFI_GUID &Name, UINT16 Length) {
  auto *Hob = reinterpret_cast<EFI_HOB_GUID_TYPE *>(At);
  Hob->Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  Hob->Header.HobLength = Length;
  Hob->Header.Reserved = 0;
  Hob->Name = Name;
  for (UINTN Index = sizeof(EFI_HOB_GUID_TYPE); Index < Length; Index++) {
    At[Index] = 0;
  }
  return At + sizeof(EFI_HOB_GUID_TYPE);
}

// ---- IPMI transport ------------------------------------------------------------------------

struct RECORDING_TRANSPORT {
  // The address of this member is what gets installed as the protocol interface, so it is also the
  // This pointer the driver passes back.
  IPMI_TRANSPORT Transport;
  EFI_STATUS Reply;
  IPMI_RECORD Record;
};

// Declared ahead because mIpmi's initializer needs the function's address while the function's
// body needs mIpmi.
EFI_STATUS EFIAPI RecordIpmiCommand(IPMI_TRANSPORT *This, UINT8 NetFunction, UINT8 Lun,
                                    UINT8 Command, UINT8 *CommandData, UINT8 CommandDataSize,
                                    UINT8 *ResponseData, UINT8 *ResponseDataSize);

constexpr UINT64 RECORDER_SIGNATURE = 0x5245445243524550ULL;  // "PERCRDER": ours, not a BMC's

RECORDING_TRANSPORT mIpmi = {{RECORDER_SIGNATURE, RecordIpmiCommand}, EFI_SUCCESS, {}};
EFI_HANDLE mIpmiHandle = nullptr;

// Stands in for the transport's send function. Calls counts up, but the other fields are
// overwritten, so after several calls they describe the last one.
EFI_STATUS EFIAPI RecordIpmiCommand(IPMI_TRANSPORT *This, UINT8 NetFunction, UINT8 Lun,
                                    UINT8 Command, UINT8 *CommandData, UINT8 CommandDataSize,
                                    UINT8 *ResponseData, UINT8 *ResponseDataSize) {
  IPMI_RECORD &Record = mIpmi.Record;
  Record.Calls++;
  Record.This = This;
  Record.NetFunction = NetFunction;
  Record.Lun = Lun;
  Record.Command = Command;
  // The pointer is kept for comparing addresses. The bytes are copied separately below, since the
  // caller may reuse its buffer once this returns.
  Record.CommandData = CommandData;
  Record.CommandDataSize = CommandDataSize;
  if (CommandData != nullptr) {
    // A request of 40 bytes is recorded with CommandDataSize 40 but only its first 32 bytes are
    // captured.
    UINTN Size = CommandDataSize < IPMI_DATA_CAPTURE ? CommandDataSize : IPMI_DATA_CAPTURE;
    CopyBytes(Record.Bytes, CommandData, Size);
  }
  Record.ResponseData = ResponseData;
  Record.ResponseSizeNull = ResponseDataSize == nullptr;
  // Must be read before the success path below overwrites the caller's size with 1.
  Record.ResponseCapacity = ResponseDataSize != nullptr ? *ResponseDataSize : 0;
  // Only a successful reply produces a response, and only where the caller left room for it. With
  // an error status both response arguments stay as the caller set them.
  if (mIpmi.Reply == EFI_SUCCESS && ResponseData != nullptr && ResponseDataSize != nullptr &&
      *ResponseDataSize >= 1) {
    ResponseData[0] = 0x00;  // completion code: normal
    *ResponseDataSize = 1;
  }
  return mIpmi.Reply;
}

// ---- The variable --------------------------------------------------------------------------

constexpr CHAR16 MFG_SYSTEM_UUID_NAME[] = u"MfgSystemUuid";
// The three bits are 1, 2 and 4, which gives attributes 7.
constexpr UINT32 MFG_SYSTEM_UUID_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// ---- Breakpoints ---------------------------------------------------------------------------

volatile UINTN mBreakpoints = 0;
// Volatile because an exception handler changes it between two ordinary reads, which the compiler
// cannot see.
volatile UINT64 mLastBreakpointRip = 0;

// The exception entry saved Rip past the int3 (a trap), so returning resumes the asserting
// code at its next instruction, as a debugger's "continue" would.
VOID EFIAPI OnBreakpoint(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT_X64 *Context) {
  mBreakpoints = mBreakpoints + 1;
  mLastBreakpointRip = Context != nullptr ? Context->Rip : 0;
}

// Shown for a fault that happens before SetCrashContext has named a scenario.
const CHAR8 *mCrashScenario = "(set-up)";
UINT64 mCrashDriverBase = 0;
// While this is 0 the driver's range is empty, so any fault is reported as outside the driver.
UINT64 mCrashDriverSize = 0;

constexpr EFI_EXCEPTION_TYPE FAULT_VECTORS[] = {0, 6, 13, 14};
// QEMU's debug exit device turns a written value v into the exit status (v << 1) | 1, and 0x12
// gives 0x25.
constexpr UINT8 EXIT_CRASH = 0x12;  // QEMU exits with 0x25

// Does not return: for these faults the saved Rip points at the failing instruction, so resuming
// would raise the same fault again. Everything useful is therefore printed before leaving QEMU.
VOID EFIAPI OnFault(EFI_EXCEPTION_TYPE Vector, EFI_SYSTEM_CONTEXT_X64 *Context) {
  UINT64 Rip = Context != nullptr ? Context->Rip : 0;
  Say("CRASH ");
  Say(mCrashScenario);
  Say(" vector=");
  SayDec(static_cast<UINT64>(Vector));
  Say(" rip=");
  SayHex(Rip);
  // The range is half open. With base 0x1000 and size 0x200, a Rip of 0x1000 prints offset 0 and
  // 0x1200 counts as outside.
  if (Rip >= mCrashDriverBase && Rip < mCrashDriverBase + mCrashDriverSize) {
    Say(" driver-image+");
    SayHex(Rip - mCrashDriverBase);
  } else {
    Say(" outside-the-driver");
  }
  Say(" error-code=");
  SayHex(Context != nullptr ? Context->ExceptionData : 0);
  // CR2 holds the address of the last page fault, so it only explains the crash when the vector is
  // 14.
  Say(" cr2=");
  SayHex(Context != nullptr ? Context->Cr2 : 0);
  Say("\nHARNESS: FAIL\n");
  QemuExit(EXIT_CRASH);
  // Holds the processor here should the exit request come back. The loop is needed because a
  // non-maskable interrupt can end hlt even with interrupts off.
  for (;;) {
    __asm__ __volatile__("cli; hlt");
  }
}

// ---- Device paths --------------------------------------------------------------------------

UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // The length is stored as two bytes, low one first, and covers the node's header: 2C 01 is 300.
  // Reading bytes avoids an unaligned 16-bit access.
  return static_cast<UINTN>(Node->Length[0]) | static_cast<UINTN>(Node->Length[1]) << 8;
}

// Only the end of the entire path counts. A node that merely ends one instance of a multi-instance
// path is walked over like any other.
bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// Counts UTF-16 units without the terminating NUL.
UINTN Utf16Length(const CHAR16 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) {
    Length++;
  }
  return Length;
}

// Finds the device the harness itself was loaded from through its loaded image protocol. *Device
// is written only on success.
EFI_STATUS OwnVolume(EFI_HANDLE *Device) {
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(gImageHandle, &gEfiLoadedImageProtocolGuid,
                                          reinterpret_cast<VOID **>(&Self));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Device = Self->DeviceHandle;
  return EFI_SUCCESS;
}

}  // namespace

// ---- HOBs ----------------------------------------------------------------------------------

EFI_STATUS CaptureFirmwareHobList() {
  // The search does not stop at a match, so with several entries under the GUID the last one is
  // kept.
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (SameGuid(gST->ConfigurationTable[Index].VendorGuid, gEfiHobListGuid)) {
      mFirmwareHobList = gST->ConfigurationTable[Index].VendorTable;
    }
  }
  if (mFirmwareHobList == nullptr) {
    return EFI_NOT_FOUND;
  }
  auto *At = static_cast<UINT8 *>(mFirmwareHobList);
  for (;;) {
    const auto *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(At);
    // A zero length would leave At where it is and make the walk endless.
    if (Header->HobLength == 0) {
      return EFI_VOLUME_CORRUPTED;
    }
    // Advances before testing the type, so that the end HOB itself is counted in the size. Header
    // still points at the HOB just passed.
    At += Header->HobLength;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      break;
    }
  }
  mFirmwareHobListSize = static_cast<UINTN>(At - static_cast<UINT8 *>(mFirmwareHobList));
  return EFI_SUCCESS;
}

// The scenario's HOBs go in front because HOB searches take the first match, so they win over
// entries with the same GUID in the firmware's list.
EFI_STATUS InstallScenarioHobList(bool WithUuidHob, const UINT8 *Uuid, bool WithMaskHob,
                                  UINT32 Mask, const UINT8 **UuidData) {
  *UuidData = nullptr;
  // For a firmware list of 1000 bytes and both HOBs this is 1000 + 40 + 32 = 1072.
  UINTN Size = mFirmwareHobListSize + (WithUuidHob ? UUID_HOB_LENGTH : 0) +
               (WithMaskHob ? MASK_HOB_LENGTH : 0);
  VOID *Buffer = nullptr;
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, Size, &Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto *At = static_cast<UINT8 *>(Buffer);
  if (WithUuidHob) {
    UINT8 *Data = PutGuidHob(At, gSystemUuidHobGuid, UUID_HOB_LENGTH);
    // Uuid must point at 16 readable bytes when WithUuidHob is set. Without that flag it is not
    // touched.
    CopyBytes(Data, Uuid, 16);
    *UuidData = Data;
    At += UUID_HOB_LENGTH;
  }
  if (WithMaskHob) {
    UINT8 *Data = PutGuidHob(At, gGenericVariableGuid, MASK_HOB_LENGTH);
    // Stores the mask least significant byte first and leaves payload bytes 4 to 7 at zero.
    for (UINTN Byte = 0; Byte < 4; Byte++) {
      Data[Byte] = static_cast<UINT8>(Mask >> (8 * Byte));
    }
    At += MASK_HOB_LENGTH;
  }
  // Goes last because the firmware's end HOB also terminates the combined list.
  CopyBytes(At, mFirmwareHobList, mFirmwareHobListSize);
  // Installing under a GUID that is already in the table replaces its pointer instead of adding a
  // second entry.
  return gBS->InstallConfigurationTable(&gEfiHobListGuid, Buffer);
}

// Depends on an earlier successful capture: given a null table, InstallConfigurationTable removes
// the entry instead of setting it.
void RestoreFirmwareHobList() {
  gBS->InstallConfigurationTable(&gEfiHobListGuid, mFirmwareHobList);
}

// ---- IPMI transport ------------------------------------------------------------------------

EFI_STATUS InstallRecordingIpmiTransport() {
  // A null handle asks the firmware to create one and store it in mIpmiHandle, which the
  // withdrawal later needs.
  return gBS->InstallProtocolInterface(&mIpmiHandle, &gIpmiTransportProtocolGuid,
                                       EFI_NATIVE_INTERFACE, &mIpmi.Transport);
}

EFI_STATUS WithdrawRecordingIpmiTransport() {
  EFI_STATUS Status =
      gBS->UninstallProtocolInterface(mIpmiHandle, &gIpmiTransportProtocolGuid, &mIpmi.Transport);
  // The firmware frees a handle with its last protocol; reinstalling starts on a new one.
  if (!EFI_ERROR(Status)) {
    mIpmiHandle = nullptr;
  }
  return Status;
}

IPMI_TRANSPORT *RecordingIpmiTransport() { return &mIpmi.Transport; }

void ArmIpmiTransport(EFI_STATUS Reply) {
  mIpmi.Reply = Reply;
  // Also clears the captured bytes, which a shorter request would otherwise leave partly filled
  // from an earlier one.
  mIpmi.Record = IPMI_RECORD{};
}

// Refers to the live record, so what the caller sees changes with the next command and the next
// arming.
const IPMI_RECORD &IpmiRecord() { return mIpmi.Record; }

// ---- The variable --------------------------------------------------------------------------

EFI_STATUS WriteMfgSystemUuid(UINTN Size) {
  UINT8 Data[64];
  for (UINTN Index = 0; Index < sizeof(Data); Index++) {
    // The pattern runs from 0xA0 to 0xDF over the 64 bytes, which is also the largest size
    // accepted.
    Data[Index] = static_cast<UINT8>(0xA0 + Index);
  }
  if (Size > sizeof(Data)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  EFI_STATUS Status =
      gRT->SetVariable(MFG_SYSTEM_UUID_NAME, &gMfgSystemUuidVendorGuid, MFG_SYSTEM_UUID_ATTRIBUTES,
                       Size, Size != 0 ? Data : nullptr);
  // Deleting a variable that is not there leaves the state asked for.
  return Size == 0 && Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
}

UINTN MfgSystemUuidSize() {
  UINT8 Data[64];
  UINTN Size = sizeof(Data);
  EFI_STATUS Status =
      gRT->GetVariable(MFG_SYSTEM_UUID_NAME, &gMfgSystemUuidVendorGuid, nullptr, &Size, Data);
  // The firmware has put the needed size into Size, so a variable of 100 bytes is still reported
  // as 100 although it does not fit Data.
  if (Status == EFI_BUFFER_TOO_SMALL) {
    return Size;
  }
  // Any other error reads as 0, the same as a missing variable.
  return EFI_ERROR(Status) ? 0 : Size;
}

// ---- Variable Write Architectural Protocol --------------------------------------------------

UINTN RemoveVariableWriteArch() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // Returns a snapshot of the handles, so uninstalling inside the loop does not disturb the
  // iteration.
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiVariableWriteArchProtocolGuid,
                                              nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    return 0;
  }
  UINTN Removed = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    VOID *Interface = nullptr;
    // The status decides and not the pointer, because this protocol may be installed with a null
    // interface. The uninstall needs exactly the value found here.
    if (EFI_ERROR(
            gBS->HandleProtocol(Handles[Index], &gEfiVariableWriteArchProtocolGuid, &Interface))) {
      continue;
    }
    if (!EFI_ERROR(gBS->UninstallProtocolInterface(
            Handles[Index], &gEfiVariableWriteArchProtocolGuid, Interface))) {
      // Counts successful uninstalls only, so an instance the firmware refuses to give up is
      // missing from the result.
      Removed++;
    }
  }
  gBS->FreePool(Handles);
  return Removed;
}

EFI_STATUS InstallVariableWriteArch() {
  // Starts null on each call, so each instance gets a handle of its own. The handle is not kept,
  // as RemoveVariableWriteArch finds instances by GUID.
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallProtocolInterface(&Handle, &gEfiVariableWriteArchProtocolGuid,
                                       EFI_NATIVE_INTERFACE, nullptr);
}

// ---- Breakpoints ---------------------------------------------------------------------------

EFI_STATUS HookBreakpoints() {
  EFI_CPU_ARCH_PROTOCOL *Cpu = nullptr;
  EFI_STATUS Status =
      gBS->LocateProtocol(&gHarnessCpuArchProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Cpu));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The CPU protocol accepts one handler per vector and answers EFI_ALREADY_STARTED when it is
  // taken. Registering null releases the vector, after which the second attempt can succeed.
  Status = Cpu->RegisterInterruptHandler(Cpu, EXCEPT_X64_BREAKPOINT, OnBreakpoint);
  if (Status == EFI_ALREADY_STARTED) {
    // Someone else holds the vector; take it over for the run.
    Cpu->RegisterInterruptHandler(Cpu, EXCEPT_X64_BREAKPOINT, nullptr);
    Status = Cpu->RegisterInterruptHandler(Cpu, EXCEPT_X64_BREAKPOINT, OnBreakpoint);
  }
  return Status;
}

EFI_STATUS HookFaults() {
  EFI_CPU_ARCH_PROTOCOL *Cpu = nullptr;
  EFI_STATUS Status =
      gBS->LocateProtocol(&gHarnessCpuArchProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Cpu));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (EFI_EXCEPTION_TYPE Vector : FAULT_VECTORS) {
    Status = Cpu->RegisterInterruptHandler(Cpu, Vector, OnFault);
    if (Status == EFI_ALREADY_STARTED) {
      Cpu->RegisterInterruptHandler(Cpu, Vector, nullptr);
      Status = Cpu->RegisterInterruptHandler(Cpu, Vector, OnFault);
    }
    // Stops at the first vector that cannot be hooked. Those before it stay hooked.
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// Keeps the name's pointer and not a copy, so the string must outlive the run it describes.
void SetCrashContext(const CHAR8 *Scenario, UINT64 DriverBase, UINT64 DriverSize) {
  mCrashScenario = Scenario;
  mCrashDriverBase = DriverBase;
  mCrashDriverSize = DriverSize;
}

void ResetBreakpoints() {
  mBreakpoints = 0;
  mLastBreakpointRip = 0;
}

UINTN BreakpointCount() { return mBreakpoints; }

UINT64 LastBreakpointRip() { return mLastBreakpointRip; }

// ---- Loading the driver ---------------------------------------------------------------------

EFI_STATUS BuildFilePath(const CHAR16 *Name, EFI_DEVICE_PATH_PROTOCOL **Path) {
  EFI_HANDLE Device = nullptr;
  EFI_STATUS Status = OwnVolume(&Device);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_DEVICE_PATH_PROTOCOL *Volume = nullptr;
  Status = gBS->HandleProtocol(Device, &gHarnessDevicePathProtocolGuid,
                               reinterpret_cast<VOID **>(&Volume));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN VolumeSize = 0;
  for (auto *Node = Volume; !IsEndNode(Node);) {
    UINTN Length = NodeLength(Node);
    // A node shorter than its own 4-byte header is malformed, and a length of 0 would keep the
    // walk on the same node forever.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return EFI_VOLUME_CORRUPTED;
    }
    VolumeSize += Length;
    Node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(Node) + Length);
  }
  // The file node carries the name with its NUL. A name of 14 characters takes 30 bytes, which
  // makes the node 34.
  UINTN NameBytes = (Utf16Length(Name) + 1) * sizeof(CHAR16);
  UINTN FileNodeSize = sizeof(EFI_DEVICE_PATH_PROTOCOL) + NameBytes;
  UINTN Total = VolumeSize + FileNodeSize + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  UINT8 *Buffer = nullptr;
  Status = gBS->AllocatePool(EfiBootServicesData, Total, reinterpret_cast<VOID **>(&Buffer));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CopyBytes(Buffer, Volume, VolumeSize);
  auto *File = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer + VolumeSize);
  File->Type = MEDIA_DEVICE_PATH;
  File->SubType = MEDIA_FILEPATH_DP;
  File->Length[0] = static_cast<UINT8>(FileNodeSize & 0xFF);
  File->Length[1] = static_cast<UINT8>(FileNodeSize >> 8);
  // File + 1 is the first byte after the node's header, where the path name begins.
  CopyBytes(File + 1, Name, NameBytes);
  auto *End = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer + VolumeSize + FileNodeSize);
  End->Type = END_DEVICE_PATH_TYPE;
  End->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End->Length[0] = sizeof(EFI_DEVICE_PATH_PROTOCOL);
  End->Length[1] = 0;
  *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS ReadVolumeFile(const CHAR16 *Name, CHAR8 *Buffer, UINTN *Size) {
  EFI_HANDLE Device = nullptr;
  EFI_STATUS Status = OwnVolume(&Device);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  Status = gBS->HandleProtocol(Device, &gHarnessSimpleFileSystemProtocolGuid,
                               reinterpret_cast<VOID **>(&FileSystem));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_FILE_PROTOCOL *Root = nullptr;
  Status = FileSystem->OpenVolume(FileSystem, &Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0);
  if (!EFI_ERROR(Status)) {
    // Read takes the capacity from *Size and replaces it with the number of bytes delivered. No
    // terminator is added to Buffer.
    Status = File->Read(File, Size, Buffer);
    File->Close(File);
  }
  // Closed whether or not the file opened. The result of Close is dropped so that Status still
  // tells how the open or the read went.
  Root->Close(Root);
  return Status;
}
