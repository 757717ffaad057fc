// Inside the fake firmware: the EFIAPI services and the database operations they share with
// the test face. Only the fake firmware's own files include this.
#pragma once

#include "Simulation/FakeFirmware/FakeFirmware.h"

#include <string>

namespace fake {

struct Firmware::Impl {
  // The current instance; aborts with a message when there is none, because a service called
  // without a firmware means the test set the world up wrongly.
  static Firmware &Get();
  static bool IsAlive(const Firmware *F);

  // Lookups: nullptr when the value is not a live handle, an open event or a live registration.
  static HandleData *LiveHandle(const Firmware &F, EFI_HANDLE Handle);
  static EventData *OpenEvent(const Firmware &F, EFI_EVENT Event);
  static Registration *LiveRegistration(const Firmware &F, const void *Key);
  static Entry *FindEntry(HandleData &H, const EFI_GUID &Guid);

  // Text for the call log.
  static std::string HandleText(const Firmware &F, EFI_HANDLE Handle);
  static std::string EventText(const Firmware &F, EFI_EVENT Event);
  static std::string GuidText(const EFI_GUID *Guid);
  static std::string PointerText(const void *Pointer);

  // Database work shared by the services and the test face. Install signals the events
  // registered for the GUID but does not dispatch them; the caller does when its TPL allows.
  static EFI_STATUS Install(Firmware &F, EFI_HANDLE *Handle, const EFI_GUID *Guid, void *Interface);
  // KeepEmpty: leave the handle alive when its last protocol goes (the multiple-interface
  // services decide at the end).
  static EFI_STATUS Uninstall(Firmware &F, EFI_HANDLE Handle, const EFI_GUID *Guid, void *Interface,
                              bool KeepEmpty);
  static void DropIfEmpty(HandleData &H);
  static void Signal(Firmware &F, EventData &E);
  // Runs every pending notification whose TPL is above the current one, highest TPL first,
  // oldest first within a TPL, each at its own TPL.
  static void Dispatch(Firmware &F);
  static void Fault(Firmware &F, std::string Text);

  // Call log and failure injection. Begin records the call when it starts (so calls made by
  // notifications it dispatches come after it); Finish adds the result.
  static size_t Begin(Firmware &F, Service Which, std::string Text);
  static void Finish(Firmware &F, size_t Index, EFI_STATUS Status, const std::string &Result);
  static EFI_STATUS Finish(Firmware &F, size_t Index, EFI_STATUS Status);
  static bool Injected(Firmware &F, Service Which, EFI_STATUS *Status);

  // Fills every slot of the tables.
  static void FillBootServices(EFI_BOOT_SERVICES &Bs);
  static void FillRuntimeServices(EFI_RUNTIME_SERVICES &Rt);
  static void FillUnexpected(EFI_BOOT_SERVICES &Bs, EFI_RUNTIME_SERVICES &Rt);

  // The boot services.
  static EFI_TPL EFIAPI RaiseTpl(EFI_TPL NewTpl);
  static VOID EFIAPI RestoreTpl(EFI_TPL OldTpl);
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  static EFI_STATUS EFIAPI FreePool(VOID *Buffer);
  static EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl,
                                       EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                       EFI_EVENT *Event);
  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event);
  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event);
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                    EFI_INTERFACE_TYPE InterfaceType,
                                                    VOID *Interface);
  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                      VOID *Interface);
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                          VOID **Interface);
  static EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event,
                                                  VOID **Registration);
  static EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                        VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
  static EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *Guid, VOID *Table);
  static EFI_STATUS EFIAPI Stall(UINTN Microseconds);
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *Registration,
                                          VOID **Interface);
  static EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...);
  static EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...);

  // The runtime services.
  static EFI_STATUS EFIAPI GetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                       UINT32 *Attributes, UINTN *DataSize, VOID *Data);
  static EFI_STATUS EFIAPI GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName,
                                               EFI_GUID *VendorGuid);
  static EFI_STATUS EFIAPI SetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                       UINT32 Attributes, UINTN DataSize, const VOID *Data);

  static std::pair<std::string, std::u16string> VariableKey(const std::u16string &Name,
                                                            const EFI_GUID &Guid);
};

}  // namespace fake
