// The fake boot services: each validates its arguments as firmware does, consults failure
// injection, does its work on the database and puts itself on the call log.
#include "Simulation/FakeFirmware/FakeFirmware.h"
#include "Simulation/FakeFirmware/FakeFirmwareImpl.h"

#include <cstdio>
#include <stdexcept>

namespace fake {
namespace {

using Impl = Firmware::Impl;

// More pairs than any caller passes; reaching it means the NULL terminator is missing.
constexpr size_t MAX_INTERFACE_PAIRS = 64;

// Bits that CreateEvent accepts in any combination, apart from wait and signal together. A type
// with a bit outside this mask must equal one of the two constants below exactly.
constexpr UINT32 KNOWN_EVENT_TYPES = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
// Exit-boot-services and virtual-address-change events carry low bits of their own.
constexpr UINT32 SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
constexpr UINT32 SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;

// Text has room for the longest result: two prefix characters, 16 digits and the terminator make
// 19.
std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

using INTERFACE_PAIRS = std::vector<std::pair<const EFI_GUID *, void *>>;

// Takes the (GUID, interface) pairs of an (Un)installMultipleProtocolInterfaces call up to
// the NULL GUID that ends them, and stops one pair past MAX_INTERFACE_PAIRS when there is none.
// Args is started and ended by the caller.
INTERFACE_PAIRS TakeInterfacePairs(__builtin_ms_va_list &Args) {
  INTERFACE_PAIRS Pairs;
  // The <= lets a 65th pair in, and that extra pair is what RequireNullTerminator recognises. With
  // 64 pairs and a terminator, the loop runs once more at size 64, reads the NULL and stops with
  // 64, which is accepted.
  while (Pairs.size() <= MAX_INTERFACE_PAIRS) {
    // The list type must match the calling convention of the EFIAPI functions that start it, hence
    // the ms_va variant instead of the standard va_list.
    const EFI_GUID *Guid = __builtin_va_arg(Args, const EFI_GUID *);
    if (Guid == nullptr) {
      break;
    }
    // Read only after a non-NULL GUID, because the terminator stands alone and has no interface
    // behind it.
    void *Interface = __builtin_va_arg(Args, void *);
    Pairs.emplace_back(Guid, Interface);
  }
  return Pairs;
}

// A caller that forgot the NULL terminator is a broken test, not a firmware error.
void RequireNullTerminator(const INTERFACE_PAIRS &Pairs, const char *ServiceName) {
  // The callers run this before Begin, so a call that throws here leaves no entry in the call log.
  if (Pairs.size() > MAX_INTERFACE_PAIRS) {
    std::fprintf(stderr, "%s: no NULL after %zu pairs\n", ServiceName, Pairs.size());
    throw std::logic_error(std::string(ServiceName) + " without a NULL terminator");
  }
}

// Each GUID brings its own leading comma because the text is appended directly after the handle.
// Interfaces are left out, and no pairs give an empty string.
std::string PairsText(const INTERFACE_PAIRS &Pairs) {
  std::string Text;
  for (const auto &Pair : Pairs) {
    Text += ", " + Impl::GuidText(Pair.first);
  }
  return Text;
}

}  // namespace

// Sets the new level and returns the old one, which the caller hands back to RestoreTpl. There is
// no status to inject, so misuse is recorded through Fault and the level still changes. A real
// raise cannot make a pending notification eligible, so nothing is dispatched here.
EFI_TPL EFIAPI Firmware::Impl::RaiseTpl(EFI_TPL NewTpl) {
  Firmware &F = Get();
  EFI_TPL Old = F.mTpl;
  size_t Call = Begin(F, Service::RaiseTpl, "RaiseTPL(" + std::to_string(NewTpl) + ")");
  if (NewTpl < Old) {
    Fault(F,
          "RaiseTPL(" + std::to_string(NewTpl) + ") below the current TPL " + std::to_string(Old));
  }
  if (NewTpl > TPL_HIGH_LEVEL) {
    Fault(F, "RaiseTPL(" + std::to_string(NewTpl) + ") above TPL_HIGH_LEVEL");
  }
  F.mTpl = NewTpl;
  // The log shows the previous level as the result in place of a status name.
  Finish(F, Call, EFI_SUCCESS, std::to_string(Old));
  return Old;
}

// Begin has no matching Finish here, since the service returns nothing; the log entry keeps its
// initial EFI_SUCCESS and gets no result text.
VOID EFIAPI Firmware::Impl::RestoreTpl(EFI_TPL OldTpl) {
  Firmware &F = Get();
  Begin(F, Service::RestoreTpl, "RestoreTPL(" + std::to_string(OldTpl) + ")");
  if (OldTpl > F.mTpl) {
    Fault(F, "RestoreTPL(" + std::to_string(OldTpl) + ") above the current TPL " +
                 std::to_string(F.mTpl));
  }
  F.mTpl = OldTpl;
  // Must follow the assignment, because Dispatch runs only notifications above the current level.
  // An event at TPL_CALLBACK (8) signalled while the level was TPL_NOTIFY (16) stays pending, then
  // runs here once the level is back at TPL_APPLICATION (4).
  Dispatch(F);
}

// Hands out zero-filled memory that the firmware object owns until FreePool. The size is rounded
// up to whole 8-byte words plus one, so 0 bytes still yields a distinct one-word block and 16
// bytes yields three words. PoolType only appears in the log.
EFI_STATUS EFIAPI Firmware::Impl::AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size,
                                               VOID **Buffer) {
  Firmware &F = Get();
  size_t Call =
      Begin(F, Service::AllocatePool,
            "AllocatePool(" + std::to_string(PoolType) + ", " + std::to_string(Size) + ")");
  EFI_STATUS Status;
  // As in the other services, injection is consulted before the arguments are checked. A planned
  // failure is therefore used up even by a call with bad arguments, and Buffer is left unwritten.
  if (Injected(F, Service::AllocatePool, &Status)) {
    return Finish(F, Call, Status);
  }
  if (Buffer == nullptr) {
    return Finish(F, Call, EFI_INVALID_PARAMETER);
  }
  // Pool memory is 8-byte aligned.
  auto Block = std::make_unique<uint64_t[]>(Size / 8 + 1);
  *Buffer = Block.get();
  // Keyed by its own address so that FreePool can find it. Evaluation order of the arguments does
  // not matter: std::move is only a cast, and the block changes hands inside emplace.
  F.mPool.emplace(Block.get(), std::move(Block));
  return Finish(F, Call, EFI_SUCCESS);
}

EFI_STATUS EFIAPI Firmware::Impl::FreePool(VOID *Buffer) {
  Firmware &F = Get();
  size_t Call = Begin(F, Service::FreePool, "FreePool(" + PointerText(Buffer) + ")");
  EFI_STATUS Status;
  if (Injected(F, Service::FreePool, &Status)) {
    return Finish(F, Call, Status);
  }
  // Erasing the map entry releases the memory at once. A count of zero covers NULL, a pointer that
  // was not allocated here and a block that was already freed.
  if (F.mPool.erase(Buffer) == 0) {
    return Finish(F, Call, EFI_INVALID_PARAMETER);
  }
  return Finish(F, Call, EFI_SUCCESS);
}

// The EFI_EVENT handed out is the address of an EventData owned by mEvents. Closing only marks
// that record, so its address stays recognisable and is not reused for a later event.
EFI_STATUS EFIAPI Firmware::Impl::CreateEvent(UINT32 Type, EFI_TPL NotifyTpl,
                                              EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                              EFI_EVENT *Event) {
  Firmware &F = Get();
  size_t Call = Begin(F, Service::CreateEvent,
                      "CreateEvent(" + Hex(Type) + ", " + std::to_string(NotifyTpl) + ")");
  EFI_STATUS Status;
  if (Injected(F, Service::CreateEvent, &Status)) {
    return Finish(F, Call, Status);
  }
  // EVT_TIMER | EVT_NOTIFY_SIGNAL (0x80000200) passes the mask. 0x201 has bit 0 outside the mask
  // and passes only by the exact comparison, while 0x1 alone is rejected.
  bool KnownType = (Type & ~KNOWN_EVENT_TYPES) == 0 || Type == SIGNAL_EXIT_BOOT_SERVICES ||
                   Type == SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  bool Signal = (Type & EVT_NOTIFY_SIGNAL) != 0;
  bool Wait = (Type & EVT_NOTIFY_WAIT) != 0;
  if (Event == nullptr || !KnownType || (Signal && Wait)) {
    return Finish(F, Call, EFI_INVALID_PARAMETER);
  }
  // Only events with a notification need a function and one of these two levels; a plain timer
  // event may pass NULL. Dispatch calls Function without a check and relies on this.
  if ((Signal || Wait) &&
      (NotifyFunction == nullptr || (NotifyTpl != TPL_CALLBACK && NotifyTpl != TPL_NOTIFY))) {
    return Finish(F, Call, EFI_INVALID_PARAMETER);
  }
  // Held by pointer so that growth of the vector does not move the record; callers and
  // registrations keep its raw address.
  F.mEvents.push_back(std::make_unique<EventData>());
  EventData &E = *F.mEvents.back();
  E.Type = Type;
  E.NotifyTpl = NotifyTpl;
  E.Function = NotifyFunction;
  E.Context = NotifyContext;
  *Event = &E;
  // EventText numbers an event by its position in mEvents, so this has to come after the
  // push_back.
  Finish(F, Call, EFI_SUCCESS, "Success [" + EventText(F, &E) + "]");
  return EFI_SUCCESS;
}

// Marks the event and then dispatches, so its notification may run before this returns. If the
// current TPL is at or above the event's level, it stays pending until the TPL drops.
EFI_STATUS EFIAPI Firmware::Impl::SignalEvent(EFI_EVENT Event) {
  Firmware &F = Get();
  size_t Call = Begin(F, Service::SignalEvent, "SignalEvent(" + EventText(F, Event) + ")");
  EFI_STATUS Status;
  if (Injected(F, Service::SignalEvent, &Status)) {
    return Finish(F, Call, Status);
  }
  // The lookup compares addresses and does not dereference the caller's value, so an unknown
  // pointer ends in EFI_INVALID_PARAMETER.
  EventData *E = OpenEvent(F, Event);
  if (E == nullptr) {
    return Finish(F, Call, EFI_INVALID_PARAMETER);
  }
  Signal(F, *E);
  // The result is logged before Dispatch, so notifications already see this call as finished in
  // the log.
  Finish(F, Call, EFI_SUCCESS);
  Dispatch(F);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Firmware::Impl::CloseEvent(EFI_EVENT Event) {
  Firmware &F = Get();
  size_t Call = Begin(F, Service::CloseEvent, "CloseEvent(" + EventText(F, Event) + ")");
  EFI_STATUS Status;
  if (Injected(F, Service::CloseEvent, &Status)) {
    return Finish(F, Call, Status);
  }
  EventData *E = OpenEvent(F, Event);
  if (E == nullptr) {
    return Finish(F, Call, EFI_INVALID_PARAMETER);
  }
  // The record is kept and only flagged. A notification may close its own event, and Dispatch
  // still reads that event after the function returns.
  E->Closed = true;
  E->Pending = false;
  // Closing an event also drops the protocol notifications registered with it.
  for (const auto &R : F.mRegistrations) {
    // The registration record stays too, but LiveRegistration rejects its key from now on and
    // Install stops queueing for it.
    if (R->Event == E) {
      R->Live = false;
    }
  }
  return Finish(F, Call, EFI_SUCCESS);
}

EFI_STATUS EFIAPI Firmware::Impl::InstallProtocolInterface(EFI_HANDLE *Handle,
                                                           const EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType,
                                                           VOID *Interface) {
  Firmware &F = Get();
  // Taken before Install, which overwrites *Handle. A call that creates a handle thus logs NULL as
  // its target and the new handle in its result.
  std::string Target = Handle == nullptr ? "NULL" : HandleText(F, *Handle);
  size_t Call = Begin(F, Service::InstallProtocolInterface,
                      "InstallProtocolInterface(" + Target + ", " + GuidText(Protocol) + ")");
  EFI_STATUS Status;
  if (Injected(F, Service::InstallProtocolInterface, &Status)) {
    return Finish(F, Call, Status);
  }
  if (InterfaceType != EFI_NATIVE_INTERFACE) {
    return Finish(F, Call, EFI_INVALID_PARAMETER);
  }
  // Install also rejects a NULL Handle or Protocol, so *Handle is dereferenced below only after it
  // has succeeded.
  Status = Install(F, Handle, Protocol, Interface);
  if (EFI_ERROR(Status)) {
    return Finish(F, Call, Status);
  }
  Finish(F, Call, Status, StatusName(Status) + " [" + HandleText(F, *Handle) + "]");
  // Install only marks the events of matching registrations; their notifications run here, when
  // the interface is already in the database and the result is logged.
  Dispatch(F);
  return Status;
}

EFI_STATUS EFIAPI Firmware::Impl::UninstallProtocolInterface(EFI_HANDLE Handle,
                                                             const EFI_GUID *Protocol,
                                                             VOID *Interface) {
  Firmware &F = Get();
  size_t Call = Begin(
      F, Service::UninstallProtocolInterface,
      "UninstallProtocolInterface(" + HandleText(F, Handle) + ", " + GuidText(Protocol) + ")");
  EFI_STATUS Status;
  if (Injected(F, Service::UninstallProtocolInterface, &Status)) {
    return Finish(F, Call, Status);
  }
  // The final false lets the handle disappear together with its last protocol.
  return Finish(F, Call, Uninstall(F, Handle, Protocol, Interface, false));
}

// A handle that is not live gives EFI_INVALID_PARAMETER, while a live handle lacking the protocol
// gives EFI_UNSUPPORTED. In both cases *Interface has been set to NULL; an injected failure leaves
// it untouched.
EFI_STATUS EFIAPI Firmware::Impl::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                 VOID **Interface) {
  Firmware &F = Get();
  size_t Call = Begin(F, Service::HandleProtocol,
                      "HandleProtocol(" + HandleText(F, Handle) + ", " + GuidText(Protocol) + ")");
  EFI_STATUS Status;
  if (Injected(F, Service::HandleProtocol, &Status)) {
    return Finish(F, Call, Status);
  }
  if (Protocol == nullptr || Interface == nullptr) {
    return Finish(F, Call, EFI_INVALID_PARAMETER);
  }
  *Interface = nullptr;
  HandleData *H = LiveHandle(F, Handle);
  if (H == nullptr) {
    return Finish(F, Call, EFI_INVALID_PARAMETER);
  }
  Entry *E = FindEntry(*H, *Protocol);
  if (E == nullptr) {
    return Finish(F, Call, EFI_UNSUPPORTED);
  }
  *Interface = E->Interface;
  return Finish(F, Call, EFI_SUCCESS);
}

// The token returned is the address of the Registration record, which LocateHandle and
// LocateProtocol take back as a search key. Its queue starts empty, so interfaces installed
// earlier are not reported through it.
EFI_STATUS EFIAPI Firmware::Impl::RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event,
                                                         VOID **Registration) {
  Firmware &F = Get();
  size_t Call =
      Begin(F, Service::RegisterProtocolNotify,
            "RegisterProtocolNotify(" + GuidText(Protocol) + ", " + EventText(F, Event) + ")");
  EFI_STATUS Status;
  if (Injected(F, Service::RegisterProtocolNotify, &Status)) {
    return Finish(F, Call, Status);
  }
  EventData *E = OpenEvent(F, Event);
  if (Protocol == nullptr || E == nullptr || Registration == nullptr) {
    return Finish(F, Call, EFI_INVALID_PARAMETER);
  }
  F.mRegistrations.push_back(std::make_unique<Firmware::Registration>());
  Firmware::Registration &R = *F.mRegistrations.back();
  R.Guid = *Protocol;
  R.Event = E;
  R.Live = true;
  *Registration = &R;
  return Finish(F, Call, EFI_SUCCESS);
}

// Supports the usual two-step use: a call with size 0 reports the bytes needed, and a second call
// with a large enough buffer collects the handles.
EFI_STATUS EFIAPI Firmware::Impl::LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType,
                                               const EFI_GUID *Protocol, VOID *SearchKey,
                                               UINTN *BufferSize, EFI_HANDLE *Buffer) {
  Firmware &F = Get();
  static const char *const TYPES[] = {"AllHandles", "ByRegisterNotify", "ByProtocol"};
  // The names are indexed by the enum values 0 to 2; anything above that is logged in hex and
  // rejected by the default case below.
  std::string Type = SearchType <= ByProtocol ? TYPES[SearchType] : Hex(SearchType);
  size_t Call =
      Begin(F, Service::LocateHandle, "LocateHandle(" + Type + ", " + GuidText(Protocol) + ")");
  EFI_STATUS Status;
  if (Injected(F, Service::LocateHandle, &Status)) {
    return Finish(F, Call, Status);
  }
  // A NULL Buffer is allowed when the size is 0, since that is how a caller asks for the size.
  if (BufferSize == nullptr || (*BufferSize > 0 && Buffer == nullptr)) {
    return Finish(F, Call, EFI_INVALID_PARAMETER);
  }

  std::vector<EFI_HANDLE> Found;
  // Stays NULL for the other search types. A non-NULL value at the end means that a queue entry
  // still has to be consumed.
  Firmware::Registration *R = nullptr;
  switch (SearchType) {
    case AllHandles:
      for (const auto &H : F.mHandles) {
        if (H->Live) {
          Found.push_back(H.get());
        }
      }
      break;
    case ByProtocol:
      if (Protocol == nullptr) {
        return Finish(F, Call, EFI_INVALID_PARAMETER);
      }
      Found = F.HandlesWith(*Protocol);
      break;
    case ByRegisterNotify:
      // One newly installed handle per call, as the registration hands them out.
      R = LiveRegistration(F, SearchKey);
      if (R == nullptr) {
        return Finish(F, Call, EFI_INVALID_PARAMETER);
      }
      // Drops entries whose handle is gone or whose interface has since been removed or replaced.
      // The first valid entry is copied to Found but left in the queue, because the buffer may yet
      // prove too small.
      while (!R->Fresh.empty()) {
        auto [H, Interface] = R->Fresh.front();
        Entry *E = H->Live ? FindEntry(*H, R->Guid) : nullptr;
        if (E != nullptr && E->Interface == Interface) {
          Found.push_back(H);
          break;
        }
        R->Fresh.erase(R->Fresh.begin());
      }
      break;
    default:
      return Finish(F, Call, EFI_INVALID_PARAMETER);
  }

  // With 8-byte handles, three matches need 24 bytes. A caller offering 16 gets
  // EFI_BUFFER_TOO_SMALL and 24 in *BufferSize.
  UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  if (Found.empty()) {
    *BufferSize = 0;
    return Finish(F, Call, EFI_NOT_FOUND);
  }
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return Finish(F, Call, EFI_BUFFER_TOO_SMALL);
  }
  std::copy(Found.begin(), Found.end(), Buffer);
  *BufferSize = Needed;
  // The entry is consumed only once it has been delivered. Removing it earlier would lose the
  // handle for a caller that retries after EFI_BUFFER_TOO_SMALL.
  if (R != nullptr) {
    R->Fresh.erase(R->Fresh.begin());
  }
  return Finish(F, Call, EFI_SUCCESS);
}

// A NULL Table asks for removal; any other value adds the table or replaces the one already stored
// under the GUID.
EFI_STATUS EFIAPI Firmware::Impl::InstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
  Firmware &F = Get();
  size_t Call =
      Begin(F, Service::InstallConfigurationTable,
            "InstallConfigurationTable(" + GuidText(Guid) + ", " + PointerText(Table) + ")");
  EFI_STATUS Status;
  if (Injected(F, Service::InstallConfigurationTable, &Status)) {
    return Finish(F, Call, Status);
  }
  if (Guid == nullptr) {
    return Finish(F, Call, EFI_INVALID_PARAMETER);
  }
  if (Table == nullptr) {
    // RemoveConfigurationTable does nothing when there is no match and reports nothing, so
    // presence is established first.
    bool Present = false;
    for (const EFI_CONFIGURATION_TABLE &E : F.mConfigurationTables) {
      Present = Present || SameGuid(E.VendorGuid, *Guid);
    }
    if (!Present) {
      return Finish(F, Call, EFI_NOT_FOUND);
    }
    F.RemoveConfigurationTable(*Guid);
  } else {
    F.SetConfigurationTable(*Guid, Table);
  }
  return Finish(F, Call, EFI_SUCCESS);
}

// No real time passes: the delay is added to a running total and offered to the hook. An injected
// failure does neither.
EFI_STATUS EFIAPI Firmware::Impl::Stall(UINTN Microseconds) {
  Firmware &F = Get();
  size_t Call = Begin(F, Service::Stall, "Stall(" + std::to_string(Microseconds) + ")");
  EFI_STATUS Status;
  if (Injected(F, Service::Stall, &Status)) {
    return Finish(F, Call, Status);
  }
  F.mStalledMicroseconds += Microseconds;
  // Runs before Finish, so services called by the hook are logged after this entry, and the
  // stall's own result is then added by index.
  if (F.mStallHook) {
    F.mStallHook(Microseconds);
  }
  return Finish(F, Call, EFI_SUCCESS);
}

EFI_STATUS EFIAPI Firmware::Impl::LocateProtocol(const EFI_GUID *Protocol, VOID *Registration,
                                                 VOID **Interface) {
  Firmware &F = Get();
  std::string Text = "LocateProtocol(" + GuidText(Protocol);
  if (Registration != nullptr) {
    Text += ", " + PointerText(Registration);
  }
  size_t Call = Begin(F, Service::LocateProtocol, Text + ")");
  EFI_STATUS Status;
  if (Injected(F, Service::LocateProtocol, &Status)) {
    // An injected failure clears the output here, unlike in HandleProtocol. The NULL check is
    // needed because the arguments have not been validated yet.
    if (Interface != nullptr) {
      *Interface = nullptr;
    }
    return Finish(F, Call, Status);
  }
  if (Interface == nullptr || Protocol == nullptr) {
    return Finish(F, Call, EFI_INVALID_PARAMETER);
  }
  *Interface = nullptr;

  if (Registration != nullptr) {
    // The next interface installed since the last call with this registration.
    Firmware::Registration *R = LiveRegistration(F, Registration);
    // Each entry is removed before it is checked, since there is no buffer to retry with. Stale
    // entries are skipped until one still matches the database. An unknown or closed registration
    // ends the same way as an empty queue, in EFI_NOT_FOUND.
    while (R != nullptr && !R->Fresh.empty()) {
      auto [H, Candidate] = R->Fresh.front();
      R->Fresh.erase(R->Fresh.begin());
      Entry *E = H->Live ? FindEntry(*H, *Protocol) : nullptr;
      if (E != nullptr && E->Interface == Candidate) {
        *Interface = Candidate;
        return Finish(F, Call, EFI_SUCCESS);
      }
    }
    return Finish(F, Call, EFI_NOT_FOUND);
  }

  // Picks the oldest installation across all live handles, not the first handle that has the
  // protocol. If an earlier handle received it at sequence 9 and a later handle at sequence 5, the
  // later handle's interface wins.
  const Entry *First = nullptr;
  for (const auto &H : F.mHandles) {
    if (!H->Live) {
      continue;
    }
    const Entry *E = FindEntry(*H, *Protocol);
    if (E != nullptr && (First == nullptr || E->Sequence < First->Sequence)) {
      First = E;
    }
  }
  if (First == nullptr) {
    return Finish(F, Call, EFI_NOT_FOUND);
  }
  *Interface = First->Interface;
  return Finish(F, Call, EFI_SUCCESS);
}

// The pairs are collected before anything else because their GUIDs belong in the log text, and a
// missing terminator should throw before the call is logged.
EFI_STATUS EFIAPI Firmware::Impl::InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
  Firmware &F = Get();
  __builtin_ms_va_list Args;
  __builtin_ms_va_start(Args, Handle);
  const INTERFACE_PAIRS Pairs = TakeInterfacePairs(Args);
  __builtin_ms_va_end(Args);
  RequireNullTerminator(Pairs, "InstallMultipleProtocolInterfaces");

  std::string Target = Handle == nullptr ? "NULL" : HandleText(F, *Handle);
  size_t Call = Begin(F, Service::InstallMultipleProtocolInterfaces,
                      "InstallMultipleProtocolInterfaces(" + Target + PairsText(Pairs) + ")");
  EFI_STATUS Status;
  if (Injected(F, Service::InstallMultipleProtocolInterfaces, &Status)) {
    return Finish(F, Call, Status);
  }
  if (Handle == nullptr) {
    return Finish(F, Call, EFI_INVALID_PARAMETER);
  }

  // All or nothing. Firmware holds the TPL at TPL_NOTIFY over the whole set, so notifications
  // run only once every pair is in (or the set was rolled back); Install only queues them.
  EFI_HANDLE Original = *Handle;
  Status = EFI_SUCCESS;
  size_t Done = 0;
  // Done counts the pairs that went in. On failure it is the index of the failing pair, which
  // added nothing and needs no undo.
  for (; Done < Pairs.size(); ++Done) {
    Status = Install(F, Handle, Pairs[Done].first, Pairs[Done].second);
    if (EFI_ERROR(Status)) {
      break;
    }
  }
  if (EFI_ERROR(Status)) {
    // If the third pair fails, Done is 2 and pairs 1 and 0 are taken out again. A handle created
    // by this call loses its last protocol that way and is retired.
    while (Done > 0) {
      --Done;
      Uninstall(F, *Handle, Pairs[Done].first, Pairs[Done].second, false);
    }
    *Handle = Original;
    Finish(F, Call, Status);
  } else {
    Finish(F, Call, Status, StatusName(Status) + " [" + HandleText(F, *Handle) + "]");
  }
  // Needed after a rollback as well, because the installs that succeeded had already signalled
  // their events. The queue entries they left are stale and get skipped by the locate services.
  Dispatch(F);
  return Status;
}

EFI_STATUS EFIAPI Firmware::Impl::UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  Firmware &F = Get();
  __builtin_ms_va_list Args;
  __builtin_ms_va_start(Args, Handle);
  const INTERFACE_PAIRS Pairs = TakeInterfacePairs(Args);
  __builtin_ms_va_end(Args);
  RequireNullTerminator(Pairs, "UninstallMultipleProtocolInterfaces");

  size_t Call = Begin(
      F, Service::UninstallMultipleProtocolInterfaces,
      "UninstallMultipleProtocolInterfaces(" + HandleText(F, Handle) + PairsText(Pairs) + ")");
  EFI_STATUS Status;
  if (Injected(F, Service::UninstallMultipleProtocolInterfaces, &Status)) {
    return Finish(F, Call, Status);
  }
  // Checked up front so that a call without pairs also needs a live handle, and kept for
  // DropIfEmpty after the loop.
  HandleData *H = LiveHandle(F, Handle);
  if (H == nullptr) {
    return Finish(F, Call, EFI_INVALID_PARAMETER);
  }

  size_t Done = 0;
  Status = EFI_SUCCESS;
  for (; Done < Pairs.size(); ++Done) {
    // The true keeps an emptied handle live during the loop. If a handle holds only A and the call
    // lists A and then B, A is removed, B is not found, and A can go back only onto a handle that
    // Install still accepts.
    Status = Uninstall(F, Handle, Pairs[Done].first, Pairs[Done].second, true);
    if (EFI_ERROR(Status)) {
      break;
    }
  }
  if (EFI_ERROR(Status)) {
    // Put back what was removed; firmware reports any failure here as an invalid parameter.
    while (Done > 0) {
      --Done;
      // Install takes the handle by address and writes to it. Being non-NULL, it makes Install
      // reuse the handle instead of creating one; the restored entry gets a new sequence number
      // and goes to the end of the list.
      EFI_HANDLE Same = Handle;
      Install(F, &Same, Pairs[Done].first, Pairs[Done].second);
    }
    Status = EFI_INVALID_PARAMETER;
  } else {
    // Only now, with no rollback left to do, may the handle be retired.
    DropIfEmpty(*H);
  }
  Finish(F, Call, Status);
  // A rollback reinstalls, which signals; those notifications run now, as in firmware.
  Dispatch(F);
  return Status;
}

}  // namespace fake
