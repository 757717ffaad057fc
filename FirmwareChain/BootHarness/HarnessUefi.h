// The firmware interfaces the boot harness needs beyond those the driver uses: device paths
// to name the driver's file, the simple file system to read the run's settings, and the CPU
// architectural protocol to take the breakpoints of failed assertions.
#pragma once

#include <Uefi/UefiTables.h>

// ---------------------------------------------------------------------------------------------
// Device paths: a packed sequence of nodes, each with a 4-byte header; the end node closes it.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];  // little endian, the whole node including this header
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "device path node header is 4 bytes");

constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
// A file in a firmware volume, and the volume itself, each named by a GUID after the header:
// what the DXE core puts in the loaded image of a driver it dispatched from flash.
constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
constexpr UINT8 MEDIA_PIWG_FW_VOL_DP = 0x07;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

// {09576E91-6D3F-11D2-8E39-00A0C969723B}
inline constexpr EFI_GUID gHarnessDevicePathProtocolGuid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// ---------------------------------------------------------------------------------------------
// Simple file system and file protocol: only what reading one small file takes.
struct EFI_FILE_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                          const CHAR16 *FileName, UINT64 OpenMode,
                                          UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);

struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  VOID *Delete;
  EFI_FILE_READ Read;
  VOID *Write;
  VOID *GetPosition;
  VOID *SetPosition;
  VOID *GetInfo;
  VOID *SetInfo;
  VOID *Flush;
};
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Open) == 0x08, "Open");
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Close) == 0x10, "Close");
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Read) == 0x20, "Read");

constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ULL;

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_FILE_SYSTEM_OPEN_VOLUME)(
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_OPEN_VOLUME OpenVolume;
};
static_assert(__builtin_offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8, "OpenVolume");

// {964E5B22-6459-11D2-8E39-00A0C969723B}
inline constexpr EFI_GUID gHarnessSimpleFileSystemProtocolGuid = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// ---------------------------------------------------------------------------------------------
// CPU architectural protocol: RegisterInterruptHandler, its sixth member, hooks a vector.
typedef INTN EFI_EXCEPTION_TYPE;
constexpr EFI_EXCEPTION_TYPE EXCEPT_X64_BREAKPOINT = 3;

// What the exception entry saved for an x64 processor. Only Rip is read, to tell where the
// breakpoint came from; the layout up to it is fixed by the processor binding.
struct EFI_SYSTEM_CONTEXT_X64 {
  UINT64 ExceptionData;
  UINT8 FxSaveState[512];
  UINT64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  UINT64 Cr0, Cr1, Cr2, Cr3, Cr4, Cr8;
  UINT64 Rflags;
  UINT64 Ldtr, Tr;
  UINT64 Gdtr[2], Idtr[2];
  UINT64 Rip;
};
static_assert(__builtin_offsetof(EFI_SYSTEM_CONTEXT_X64, Rip) == 672, "saved Rip");

// EFI_SYSTEM_CONTEXT is a union of pointers to the per-processor records: one register wide,
// so passing the x64 pointer itself is the same call.
typedef VOID(EFIAPI *EFI_CPU_INTERRUPT_HANDLER)(EFI_EXCEPTION_TYPE InterruptType,
                                                EFI_SYSTEM_CONTEXT_X64 *SystemContext);

struct EFI_CPU_ARCH_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_CPU_REGISTER_INTERRUPT_HANDLER)(
    EFI_CPU_ARCH_PROTOCOL *This, EFI_EXCEPTION_TYPE InterruptType,
    EFI_CPU_INTERRUPT_HANDLER InterruptHandler);

struct EFI_CPU_ARCH_PROTOCOL {
  VOID *FlushDataCache;
  VOID *EnableInterrupt;
  VOID *DisableInterrupt;
  VOID *GetInterruptState;
  VOID *Init;
  EFI_CPU_REGISTER_INTERRUPT_HANDLER RegisterInterruptHandler;
  VOID *GetTimerValue;
  VOID *SetMemoryAttributes;
  UINT32 NumberOfTimers;
  UINT32 DmaBufferAlignment;
};
static_assert(__builtin_offsetof(EFI_CPU_ARCH_PROTOCOL, RegisterInterruptHandler) == 0x28,
              "RegisterInterruptHandler is the sixth member");

// {26BACCB1-6F42-11D4-BCE7-0080C73C8881}
inline constexpr EFI_GUID gHarnessCpuArchProtocolGuid = {
    0x26BACCB1, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

// ---------------------------------------------------------------------------------------------
// Boot services the driver never calls, typed here so the harness can call them.
typedef EFI_STATUS(EFIAPI *EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode,
                                                   UINTN DataSize, CHAR16 *WatchdogData);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, SetWatchdogTimer) == 0x100, "SetWatchdogTimer");

// OpenProtocol and CloseProtocol, for holding an interface open the way a bus driver does.
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x00000010;
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                              VOID **Interface, EFI_HANDLE AgentHandle,
                                              EFI_HANDLE ControllerHandle, UINT32 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                               EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 0x118, "OpenProtocol");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CloseProtocol) == 0x120, "CloseProtocol");
