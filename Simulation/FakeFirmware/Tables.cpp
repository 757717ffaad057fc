// Fills the service tables. Slots the fake implements point at its services; every other slot
// points at a function that fails the test loudly, so a call the driver should never make
// shows up at once as an exception naming the service instead of a jump to address zero.
#include "Simulation/FakeFirmware/FakeFirmware.h"
#include "Simulation/FakeFirmware/FakeFirmwareImpl.h"

#include <cstdio>
#include <stdexcept>
#include <type_traits>

namespace fake {
namespace {

constexpr const char *UNEXPECTED_NAMES[] = {
    "AllocatePages",
    "FreePages",
    "GetMemoryMap",
    "SetTimer",
    "WaitForEvent",
    "CheckEvent",
    "ReinstallProtocolInterface",
    "Reserved",
    "LocateDevicePath",
    "LoadImage",
    "StartImage",
    "Exit",
    "UnloadImage",
    "ExitBootServices",
    "GetNextMonotonicCount",
    "SetWatchdogTimer",
    "ConnectController",
    "DisconnectController",
    "OpenProtocol",
    "CloseProtocol",
    "OpenProtocolInformation",
    "ProtocolsPerHandle",
    "LocateHandleBuffer",
    "CalculateCrc32",
    "CopyMem",
    "SetMem",
    "CreateEventEx",
    "GetTime",
    "SetTime",
    "GetWakeupTime",
    "SetWakeupTime",
    "SetVirtualAddressMap",
    "ConvertPointer",
    "GetNextHighMonotonicCount",
    "ResetSystem",
    "UpdateCapsule",
    "QueryCapsuleCapabilities",
    "QueryVariableInfo",
};
constexpr size_t UNEXPECTED_COUNT = sizeof(UNEXPECTED_NAMES) / sizeof(UNEXPECTED_NAMES[0]);

[[noreturn]] void FailUnexpected(const char *Name) {
  std::string Text = std::string("unexpected call of ") + Name;
  std::fprintf(stderr, "fake firmware: %s\n", Text.c_str());
  throw std::logic_error(Text);
}

// One thrower per slot, so the message names the service. Each has exactly the type of its
// slot, so that a call through the slot is a well-defined call; an opaque VOID * slot gets one
// that takes nothing and returns a status.
template <size_t N, typename Slot>
struct SlotThrower;

template <size_t N, typename Result, typename... Arguments>
struct SlotThrower<N, Result(EFIAPI *)(Arguments...)> {
  static Result EFIAPI Throw(Arguments...) {
    static_assert(N < UNEXPECTED_COUNT, "name table");
    FailUnexpected(UNEXPECTED_NAMES[N]);
  }
};

template <size_t N>
struct SlotThrower<N, VOID *> {
  static EFI_STATUS EFIAPI Throw() {
    static_assert(N < UNEXPECTED_COUNT, "name table");
    FailUnexpected(UNEXPECTED_NAMES[N]);
  }
};

template <size_t N>
constexpr size_t Index(const char *Name) {
  return std::char_traits<char>::compare(UNEXPECTED_NAMES[N], Name,
                                         std::char_traits<char>::length(Name) + 1) == 0
             ? N
             : Index<N + 1>(Name);
}
template <>
constexpr size_t Index<UNEXPECTED_COUNT>(const char *) {
  return UNEXPECTED_COUNT;
}

template <typename Slot, size_t N>
Slot Thrower() {
  if constexpr (std::is_pointer_v<Slot> && std::is_function_v<std::remove_pointer_t<Slot>>) {
    return &SlotThrower<N, Slot>::Throw;
  } else {
    return reinterpret_cast<Slot>(reinterpret_cast<void *>(&SlotThrower<N, VOID *>::Throw));
  }
}

}  // namespace

// A slot and its thrower looked up by the slot's own name, so the two cannot drift apart.
#define QUORVEL_FAKE_UNEXPECTED(Table, Slot) \
  (Table).Slot = Thrower<decltype((Table).Slot), Index<0>(#Slot)>()

void Firmware::Impl::FillUnexpected(EFI_BOOT_SERVICES &Bs, EFI_RUNTIME_SERVICES &Rt) {
  QUORVEL_FAKE_UNEXPECTED(Bs, AllocatePages);
  QUORVEL_FAKE_UNEXPECTED(Bs, FreePages);
  QUORVEL_FAKE_UNEXPECTED(Bs, GetMemoryMap);
  QUORVEL_FAKE_UNEXPECTED(Bs, SetTimer);
  QUORVEL_FAKE_UNEXPECTED(Bs, WaitForEvent);
  QUORVEL_FAKE_UNEXPECTED(Bs, CheckEvent);
  QUORVEL_FAKE_UNEXPECTED(Bs, ReinstallProtocolInterface);
  QUORVEL_FAKE_UNEXPECTED(Bs, Reserved);
  QUORVEL_FAKE_UNEXPECTED(Bs, LocateDevicePath);
  QUORVEL_FAKE_UNEXPECTED(Bs, LoadImage);
  QUORVEL_FAKE_UNEXPECTED(Bs, StartImage);
  QUORVEL_FAKE_UNEXPECTED(Bs, Exit);
  QUORVEL_FAKE_UNEXPECTED(Bs, UnloadImage);
  QUORVEL_FAKE_UNEXPECTED(Bs, ExitBootServices);
  QUORVEL_FAKE_UNEXPECTED(Bs, GetNextMonotonicCount);
  QUORVEL_FAKE_UNEXPECTED(Bs, SetWatchdogTimer);
  QUORVEL_FAKE_UNEXPECTED(Bs, ConnectController);
  QUORVEL_FAKE_UNEXPECTED(Bs, DisconnectController);
  QUORVEL_FAKE_UNEXPECTED(Bs, OpenProtocol);
  QUORVEL_FAKE_UNEXPECTED(Bs, CloseProtocol);
  QUORVEL_FAKE_UNEXPECTED(Bs, OpenProtocolInformation);
  QUORVEL_FAKE_UNEXPECTED(Bs, ProtocolsPerHandle);
  QUORVEL_FAKE_UNEXPECTED(Bs, LocateHandleBuffer);
  QUORVEL_FAKE_UNEXPECTED(Bs, CalculateCrc32);
  QUORVEL_FAKE_UNEXPECTED(Bs, CopyMem);
  QUORVEL_FAKE_UNEXPECTED(Bs, SetMem);
  QUORVEL_FAKE_UNEXPECTED(Bs, CreateEventEx);
  QUORVEL_FAKE_UNEXPECTED(Rt, GetTime);
  QUORVEL_FAKE_UNEXPECTED(Rt, SetTime);
  QUORVEL_FAKE_UNEXPECTED(Rt, GetWakeupTime);
  QUORVEL_FAKE_UNEXPECTED(Rt, SetWakeupTime);
  QUORVEL_FAKE_UNEXPECTED(Rt, SetVirtualAddressMap);
  QUORVEL_FAKE_UNEXPECTED(Rt, ConvertPointer);
  QUORVEL_FAKE_UNEXPECTED(Rt, GetNextHighMonotonicCount);
  QUORVEL_FAKE_UNEXPECTED(Rt, ResetSystem);
  QUORVEL_FAKE_UNEXPECTED(Rt, UpdateCapsule);
  QUORVEL_FAKE_UNEXPECTED(Rt, QueryCapsuleCapabilities);
  QUORVEL_FAKE_UNEXPECTED(Rt, QueryVariableInfo);
}

#undef QUORVEL_FAKE_UNEXPECTED

void Firmware::Impl::FillBootServices(EFI_BOOT_SERVICES &Bs) {
  Bs.RaiseTPL = &RaiseTpl;
  Bs.RestoreTPL = &RestoreTpl;
  Bs.AllocatePool = &AllocatePool;
  Bs.FreePool = &FreePool;
  Bs.CreateEvent = &CreateEvent;
  Bs.SignalEvent = &SignalEvent;
  Bs.CloseEvent = &CloseEvent;
  Bs.InstallProtocolInterface = &InstallProtocolInterface;
  Bs.UninstallProtocolInterface = &UninstallProtocolInterface;
  Bs.HandleProtocol = &HandleProtocol;
  Bs.RegisterProtocolNotify = &RegisterProtocolNotify;
  Bs.LocateHandle = &LocateHandle;
  Bs.InstallConfigurationTable = &InstallConfigurationTable;
  Bs.Stall = &Stall;
  Bs.LocateProtocol = &LocateProtocol;
  Bs.InstallMultipleProtocolInterfaces = &InstallMultipleProtocolInterfaces;
  Bs.UninstallMultipleProtocolInterfaces = &UninstallMultipleProtocolInterfaces;
}

void Firmware::Impl::FillRuntimeServices(EFI_RUNTIME_SERVICES &Rt) {
  Rt.GetVariable = &GetVariable;
  Rt.GetNextVariableName = &GetNextVariableName;
  Rt.SetVariable = &SetVariable;
}

}  // namespace fake
