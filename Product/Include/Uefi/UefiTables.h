// The EFI system table, boot services, runtime services, configuration table and the
// loaded-image protocol. Only the members this module and its test world call carry a real
// signature; every other slot is an opaque pointer so that the offsets stay right.
#pragma once

#include <Uefi/UefiBaseType.h>

// Begins each of the three service and system tables below, so its 24 bytes (8 + 4 × 4) put the
// first member after it at 0x18.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER is 24 bytes");

// Context is the pointer given to CreateEvent as NotifyContext, so what it points at must stay
// alive until the event is closed.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

// The fixed UINT32 base keeps the enums at four bytes whatever the compiler's default, which
// matters where one is a structure member, as in EFI_LOADED_IMAGE_PROTOCOL.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2 };
enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE = 0 };
enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2
};
// Firmware may report types above the ones listed; the fixed base lets the enum hold such a value,
// so a switch over it needs a default.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
};
enum EFI_RESET_TYPE : UINT32 { EfiResetCold = 0, EfiResetWarm = 1, EfiResetShutdown = 2 };

// The returned level is the one in force before the call. Hand it to RestoreTPL, undoing nested
// raises in reverse order.
typedef EFI_TPL(EFIAPI *EFI_RAISE_TPL)(EFI_TPL NewTpl);
typedef VOID(EFIAPI *EFI_RESTORE_TPL)(EFI_TPL OldTpl);
// Size is in bytes. *Buffer is usable only when the status is a success, and the caller then owns
// it until FreePool.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl,
                                             EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                             EFI_EVENT *Event);
typedef EFI_STATUS(EFIAPI *EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);
// Handle is read and written: a null *Handle asks for a new handle, which is stored there. The
// interface pointer itself is registered, not a copy, so the structure must outlive the
// installation.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle,
                                                           const EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType,
                                                           VOID *Interface);
// Interface must be the same pointer that was installed, since a handle and GUID alone do not
// complete the match.
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle,
                                                             const EFI_GUID *Protocol,
                                                             VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                VOID **Interface);
// Registration receives a key, not an interface. It is passed later as SearchKey with
// ByRegisterNotify, or as LocateProtocol's Registration, to find the new arrivals.
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID *Protocol, EFI_EVENT Event,
                                                         VOID **Registration);
// BufferSize counts bytes, not handles, and is updated: if three handles match and 16 bytes are
// offered, the call reports a buffer that is too small and sets the size to 24.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                              const EFI_GUID *Protocol, VOID *SearchKey,
                                              UINTN *BufferSize, EFI_HANDLE *Buffer);
// Adding a known GUID replaces its pointer, and a null Table removes the entry. The table is not
// copied, so its memory must stay allocated while it is listed.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(const EFI_GUID *Guid, VOID *Table);
// Loading does not run the image; StartImage does that with the handle returned here. A non-null
// SourceBuffer supplies the image from memory, with SourceSize giving its length in bytes.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           VOID *DevicePath, VOID *SourceBuffer, UINTN SourceSize,
                                           EFI_HANDLE *ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize,
                                            CHAR16 **ExitData);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_STALL)(UINTN Microseconds);
// Unlike LocateHandle, this counts handles rather than bytes and allocates the array itself; the
// caller releases it with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                     const EFI_GUID *Protocol, VOID *SearchKey,
                                                     UINTN *NoHandles, EFI_HANDLE **Buffer);
// Yields one matching interface without saying which handle carries it; use the handle searches
// when several instances matter.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, VOID *Registration,
                                                VOID **Interface);
// Variadic: (GUID, interface) pairs ended by a NULL GUID.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE *Handle, ...);
// Takes the handle by value, while the installing call takes its address. The ellipsis hides the
// argument types from the compiler, so a missing terminator or swapped pair still compiles.
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE Handle, ...);

// Firmware fills this table and callers reach each service by its position, so member order is
// binary layout. Giving an opaque slot a real signature is harmless because both are pointers of
// one size; adding or removing a slot is not. The services end with a successful ExitBootServices.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;
  VOID *AllocatePages;
  VOID *FreePages;
  VOID *GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  VOID *SetTimer;
  VOID *WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  VOID *CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  VOID *ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Holds position 0xA0; without it RegisterProtocolNotify and everything after it would move down
  // by eight bytes.
  VOID *Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  VOID *LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  VOID *Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  VOID *ExitBootServices;
  VOID *GetNextMonotonicCount;
  EFI_STALL Stall;
  VOID *SetWatchdogTimer;
  VOID *ConnectController;
  VOID *DisconnectController;
  VOID *OpenProtocol;
  VOID *CloseProtocol;
  VOID *OpenProtocolInformation;
  VOID *ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;
  VOID *CalculateCrc32;
  VOID *CopyMem;
  VOID *SetMem;
  VOID *CreateEventEx;
};
// The expected offsets assume 8-byte pointers. AllocatePool, for example, follows the header and
// five slots: 0x18 + 5 × 8 = 0x40. A slot added or lost ahead of a checked member stops the build.
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 0x18, "RaiseTPL");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, RestoreTPL) == 0x20, "RestoreTPL");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, AllocatePool) == 0x40, "AllocatePool");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, FreePool) == 0x48, "FreePool");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CreateEvent) == 0x50, "CreateEvent");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, SignalEvent) == 0x68, "SignalEvent");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CloseEvent) == 0x70, "CloseEvent");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 0x80,
              "InstallProtocolInterface");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, UninstallProtocolInterface) == 0x90,
              "UninstallProtocolInterface");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x98, "HandleProtocol");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 0xA8,
              "RegisterProtocolNotify");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateHandle) == 0xB0, "LocateHandle");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 0xC0,
              "InstallConfigurationTable");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LoadImage) == 0xC8, "LoadImage");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, StartImage) == 0xD0, "StartImage");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, UnloadImage) == 0xE0, "UnloadImage");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, Stall) == 0xF8, "Stall");
// Seven opaque slots separate this from Stall, so the offset advances by eight pointers: 0xF8 +
// 0x40 = 0x138.
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 0x138,
              "LocateHandleBuffer");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140, "LocateProtocol");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 0x148,
              "InstallMultipleProtocolInterfaces");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces) == 0x150,
              "UninstallMultipleProtocolInterfaces");

// A variable is identified by name and GUID together. DataSize goes in as the buffer's capacity
// and comes out as the data's size, also when the buffer was too small, so callers can ask,
// allocate and repeat.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                             UINT32 *Attributes, UINTN *DataSize, VOID *Data);
// Enumeration starts from an empty name; each later call passes back the previous name and GUID
// unchanged. VariableNameSize is in bytes, so a CHAR16 name of four characters plus its terminator
// needs 10.
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_VARIABLE_NAME)(UINTN *VariableNameSize,
                                                       CHAR16 *VariableName, EFI_GUID *VendorGuid);
// Attributes are passed by value here, and a DataSize of 0 without the append attribute deletes
// the variable.
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                             UINT32 Attributes, UINTN DataSize, const VOID *Data);
// There is no status to check because a reset does not come back to the caller.
typedef VOID(EFIAPI *EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus,
                                       UINTN DataSize, VOID *ResetData);

// These services outlive ExitBootServices, unlike the boot services. The same layout rule applies:
// six slots after the header put GetVariable at 0x18 + 6 × 8 = 0x48.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID *GetTime;
  VOID *SetTime;
  VOID *GetWakeupTime;
  VOID *SetWakeupTime;
  VOID *SetVirtualAddressMap;
  VOID *ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  VOID *GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
  VOID *UpdateCapsule;
  VOID *QueryCapsuleCapabilities;
  VOID *QueryVariableInfo;
};
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 0x48, "GetVariable");
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, GetNextVariableName) == 0x50,
              "GetNextVariableName");
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 0x58, "SetVariable");
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 0x68, "ResetSystem");

// The GUID decides what VendorTable points to. Entries lie back to back, so the 24-byte size (16 +
// 8) is also the array stride.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24, "EFI_CONFIGURATION_TABLE is 24 bytes");

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Four bytes of padding follow this field, because the next handle needs 8-byte alignment and so
  // starts at 0x28.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  VOID *ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  // Bounds the ConfigurationTable array. Read both fields afresh for a search, since installing a
  // table can change the count and move the array.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 0x58, "RuntimeServices");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x60, "BootServices");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 0x68,
              "NumberOfTableEntries");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x70,
              "ConfigurationTable");

// StartImage enters an image through this signature; the handle identifies the image itself.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle,
                                                  EFI_SYSTEM_TABLE *SystemTable);

// Padding after Revision and LoadOptionsSize keeps the pointers aligned, while the two 4-byte
// memory types share one 8-byte unit at 0x50, leaving Unload at 0x58.
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  VOID *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  // Set by the image itself when it supports unloading; UnloadImage calls it before removing a
  // started image.
  EFI_IMAGE_UNLOAD Unload;
};
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 0x58, "Unload");
