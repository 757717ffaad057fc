// The fake firmware's state and the database operations behind its services: handles and
// protocols, events and TPL dispatch, configuration tables, variables, failure injection and
// the call log.
#include "Simulation/FakeFirmware/FakeFirmware.h"
#include "Simulation/FakeFirmware/FakeFirmwareImpl.h"

#include <Guid/ModuleGuids.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace fake {
namespace {

// The instance that the service functions work on. They are plain function pointers without a
// context argument, so they find their state through this variable.
Firmware *gCurrent = nullptr;
// Every constructed and not yet destroyed instance, including those that a newer one has displaced
// as current.
std::vector<const Firmware *> gAlive;

// Where the PHIT keeps the address of the end-of-list HOB.
constexpr size_t PHIT_END_OF_HOB_LIST_OFFSET = 48;

}  // namespace

// --- Construction ---

Firmware::Firmware() {
  mSystemTable.Hdr.Signature = SYSTEM_TABLE_SIGNATURE;
  mSystemTable.Hdr.Revision = DEFAULT_REVISION;
  mSystemTable.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  mSystemTable.FirmwareVendor = mVendor.data();
  mSystemTable.FirmwareRevision = 0x00010000;
  mSystemTable.RuntimeServices = &mRuntimeServices;
  mSystemTable.BootServices = &mBootServices;

  mBootServices.Hdr.Signature = BOOT_SERVICES_SIGNATURE;
  mBootServices.Hdr.Revision = DEFAULT_REVISION;
  mBootServices.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  mRuntimeServices.Hdr.Signature = RUNTIME_SERVICES_SIGNATURE;
  mRuntimeServices.Hdr.Revision = DEFAULT_REVISION;
  mRuntimeServices.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  Impl::FillUnexpected(mBootServices, mRuntimeServices);
  Impl::FillBootServices(mBootServices);
  Impl::FillRuntimeServices(mRuntimeServices);
  UpdateConfigurationTablePointer();

  mLoadedImage.Revision = 0x1000;
  mLoadedImage.SystemTable = &mSystemTable;
  mLoadedImage.ImageCodeType = EfiBootServicesCode;
  mLoadedImage.ImageDataType = EfiBootServicesData;
  mLoadedImage.Unload = nullptr;

  // Instances nest: the newest becomes current and remembers the one it displaced, which the
  // destructor puts back.
  mPrevious = gCurrent;
  gCurrent = this;
  gAlive.push_back(this);
  // Goes through the ordinary install path, so the image handle is a normal database entry, and
  // the first one: it shows up as Handle#0 in the log.
  mImageHandle = InstallProtocol(gEfiLoadedImageProtocolGuid, &mLoadedImage);
}

Firmware::~Firmware() {
  gAlive.erase(std::remove(gAlive.begin(), gAlive.end(), this), gAlive.end());
  // Destroying an instance that is not current leaves the current one in place.
  if (gCurrent == this) {
    gCurrent = mPrevious;
  }
}

Firmware *Firmware::Current() { return gCurrent; }

Firmware &Firmware::Impl::Get() {
  // The callers need a reference at once and many have no status to return, so a missing instance
  // ends the process.
  if (gCurrent == nullptr) {
    std::fprintf(stderr, "fake firmware: a service was called with no fake::Firmware alive\n");
    std::abort();
  }
  return *gCurrent;
}

// Compares addresses without dereferencing F, so the pointer may belong to an instance that has
// already been destroyed.
bool Firmware::Impl::IsAlive(const Firmware *F) {
  return std::find(gAlive.begin(), gAlive.end(), F) != gAlive.end();
}

// --- Configuration tables ---

void Firmware::UpdateConfigurationTablePointer() {
  // Has to run after each change in the number of tables, since growth can move the vector's
  // storage and leave the system table with an old address. An empty list is published as a null
  // pointer.
  mSystemTable.NumberOfTableEntries = mConfigurationTables.size();
  mSystemTable.ConfigurationTable =
      mConfigurationTables.empty() ? nullptr : mConfigurationTables.data();
}

void Firmware::SetConfigurationTable(const EFI_GUID &Guid, void *Table) {
  for (EFI_CONFIGURATION_TABLE &Entry : mConfigurationTables) {
    if (SameGuid(Entry.VendorGuid, Guid)) {
      // Replacing in place moves nothing and keeps the count, so the system table needs no
      // refresh.
      Entry.VendorTable = Table;
      return;
    }
  }
  mConfigurationTables.push_back({Guid, Table});
  UpdateConfigurationTablePointer();
}

void Firmware::RemoveConfigurationTable(const EFI_GUID &Guid) {
  // Does nothing when the GUID is absent.
  mConfigurationTables.erase(
      std::remove_if(
          mConfigurationTables.begin(), mConfigurationTables.end(),
          [&](const EFI_CONFIGURATION_TABLE &E) { return SameGuid(E.VendorGuid, Guid); }),
      mConfigurationTables.end());
  UpdateConfigurationTablePointer();
}

void Firmware::ClearConfigurationTables() {
  mConfigurationTables.clear();
  UpdateConfigurationTablePointer();
}

// Null means that no entry exists or that the entry was stored with a null table.
void *Firmware::ConfigurationTableFor(const EFI_GUID &Guid) const {
  for (const EFI_CONFIGURATION_TABLE &Entry : mConfigurationTables) {
    if (SameGuid(Entry.VendorGuid, Guid)) {
      return Entry.VendorTable;
    }
  }
  return nullptr;
}

// Copies the built list into storage owned by this object, fills in the end address that depends
// on where the copy landed, and publishes it under the HOB list GUID.
void *Firmware::PublishHobList(const HobListBuilder &Builder) {
  std::vector<uint8_t> Bytes = Builder.Bytes();
  // Rounds up to whole 8-byte words, which also gives the list 8-byte alignment: 57 bytes take 8
  // words. An empty list still gets one word, so Base points at real storage.
  size_t Words = (Bytes.size() + 7) / 8;
  auto Storage = std::make_unique<uint64_t[]>(Words == 0 ? 1 : Words);
  uint8_t *Base = reinterpret_cast<uint8_t *>(Storage.get());
  std::memcpy(Base, Bytes.data(), Bytes.size());

  // Walk the list as firmware built it; point the PHIT at the end HOB if the walk reaches one.
  size_t Offset = 0;
  // Goes on only while a complete header fits, so a truncated list ends the walk without a read
  // past the data.
  while (Offset + sizeof(EFI_HOB_GENERIC_HEADER) <= Bytes.size()) {
    EFI_HOB_GENERIC_HEADER Header;
    // Copied out because a HOB length that is not a multiple of 8 would leave the next header
    // unaligned.
    std::memcpy(&Header, Base + Offset, sizeof(Header));
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      // The address is written only when the list is long enough to hold the handoff HOB; the 8
      // bytes at offset 48 reach up to byte 56.
      if (Bytes.size() >= HobListBuilder::HANDOFF_LENGTH) {
        uint64_t End = reinterpret_cast<uintptr_t>(Base + Offset);
        std::memcpy(Base + PHIT_END_OF_HOB_LIST_OFFSET, &End, sizeof(End));
      }
      break;
    }
    // A length below the header size cannot be valid, and a length of 0 would keep the loop at the
    // same offset for good.
    if (Header.HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      break;
    }
    Offset += Header.HobLength;
  }

  // Moving the unique_ptr leaves the array where it is, so Base stays valid. Earlier lists are
  // kept as well, so pointers into them survive a later publish.
  mHobStorage.push_back(std::move(Storage));
  SetConfigurationTable(gEfiHobListGuid, Base);
  return Base;
}

// --- Protocol database: test face ---

EFI_HANDLE Firmware::InstallProtocol(const EFI_GUID &Guid, void *Interface, EFI_HANDLE Onto) {
  // A null Onto makes Install create a handle; otherwise the protocol is added to the given one.
  // Unlike the service, this is neither logged nor subject to injection, and a failure throws
  // because it means the test setup is wrong.
  EFI_HANDLE Handle = Onto;
  EFI_STATUS Status = Impl::Install(*this, &Handle, &Guid, Interface);
  if (EFI_ERROR(Status)) {
    throw std::logic_error("fake::Firmware::InstallProtocol({" + FormatGuid(Guid) +
                           "}) failed: " + StatusName(Status));
  }
  Impl::Dispatch(*this);
  return Handle;
}

// Reports failure by status instead of throwing. The handle is retired with its last protocol.
EFI_STATUS Firmware::UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface) {
  return Impl::Uninstall(*this, Handle, &Guid, Interface, false);
}

std::vector<EFI_GUID> Firmware::ProtocolsOn(EFI_HANDLE Handle) const {
  std::vector<EFI_GUID> Guids;
  if (HandleData *H = Impl::LiveHandle(*this, Handle)) {
    for (const Entry &E : H->Entries) {
      Guids.push_back(E.Guid);
    }
  }
  return Guids;
}

// Null can also be the stored interface itself; ProtocolsOn tells the two cases apart.
void *Firmware::InterfaceOn(EFI_HANDLE Handle, const EFI_GUID &Guid) const {
  if (HandleData *H = Impl::LiveHandle(*this, Handle)) {
    if (Entry *E = Impl::FindEntry(*H, Guid)) {
      return E->Interface;
    }
  }
  return nullptr;
}

// The result follows handle creation order, not the order in which the protocol was installed.
std::vector<EFI_HANDLE> Firmware::HandlesWith(const EFI_GUID &Guid) const {
  std::vector<EFI_HANDLE> Handles;
  for (const auto &H : mHandles) {
    if (H->Live && Impl::FindEntry(*H, Guid) != nullptr) {
      Handles.push_back(H.get());
    }
  }
  return Handles;
}

bool Firmware::IsHandle(EFI_HANDLE Handle) const {
  return Impl::LiveHandle(*this, Handle) != nullptr;
}

// Retired handles stay in mHandles, so its size would count too many.
size_t Firmware::HandleCount() const {
  return static_cast<size_t>(
      std::count_if(mHandles.begin(), mHandles.end(), [](const auto &H) { return H->Live; }));
}

// --- Events and TPL: test face ---

void Firmware::SetCurrentTpl(EFI_TPL Tpl) {
  // Compared before mTpl is overwritten. Only a lower level can release pending notifications, so
  // raising or keeping the level dispatches nothing.
  bool Lowering = Tpl < mTpl;
  mTpl = Tpl;
  if (Lowering) {
    Impl::Dispatch(*this);
  }
}

// Returns a snapshot that does not follow later changes. Closed events are included and marked as
// such.
std::vector<EventRecord> Firmware::Events() const {
  std::vector<EventRecord> Records;
  for (const auto &E : mEvents) {
    Records.push_back({E.get(), E->Type, E->NotifyTpl, E->Function, E->Context, E->SignalCount,
                       E->NotifyCount, E->Closed});
  }
  return Records;
}

std::optional<EventRecord> Firmware::FindEvent(EFI_EVENT Event) const {
  for (const EventRecord &R : Events()) {
    if (R.Event == Event) {
      return R;
    }
  }
  return std::nullopt;
}

// --- Variables: test face ---

std::pair<std::string, std::u16string> Firmware::Impl::VariableKey(const std::u16string &Name,
                                                                   const EFI_GUID &Guid) {
  // The GUID is part of the key because the same name may exist under different GUIDs.
  return {FormatGuid(Guid), Name};
}

void Firmware::SetVariableData(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                               std::vector<uint8_t> Data) {
  // Replaces an existing variable as a whole, attributes included.
  mVariables[Impl::VariableKey(Name, Guid)] = Variable{Name, Guid, Attributes, std::move(Data)};
}

void Firmware::RemoveVariableData(const std::u16string &Name, const EFI_GUID &Guid) {
  mVariables.erase(Impl::VariableKey(Name, Guid));
}

std::optional<Variable> Firmware::FindVariable(const std::u16string &Name,
                                               const EFI_GUID &Guid) const {
  auto It = mVariables.find(Impl::VariableKey(Name, Guid));
  if (It == mVariables.end()) {
    return std::nullopt;
  }
  return It->second;
}

// --- Failure injection and the call log ---

void Firmware::FailNext(Service Which, EFI_STATUS Status, int Count) {
  // These two services do not consult Injected, so a failure planned for them would silently do
  // nothing.
  if (Which == Service::RaiseTpl || Which == Service::RestoreTpl) {
    throw std::logic_error(std::string(ServiceName(Which)) + " returns no status to fail with");
  }
  Failure &Fail = mFailures[Which];
  Fail.Status = Status;
  // Counts add up while the status is shared: FailNext with 2 and then with 3 fails the next five
  // calls, all with the later status.
  Fail.Remaining += Count;
}

void Firmware::FailAlways(Service Which, EFI_STATUS Status) {
  if (Which == Service::RaiseTpl || Which == Service::RestoreTpl) {
    throw std::logic_error(std::string(ServiceName(Which)) + " returns no status to fail with");
  }
  Failure &Fail = mFailures[Which];
  Fail.Status = Status;
  // Leaves Remaining alone, and the new status also applies to failures already counted there.
  // Lasts until ClearFailures.
  Fail.Always = true;
}

void Firmware::ClearFailures() { mFailures.clear(); }

size_t Firmware::Count(Service Which) const {
  return static_cast<size_t>(std::count_if(mCalls.begin(), mCalls.end(),
                                           [&](const ServiceCall &C) { return C.Which == Which; }));
}

// Returns an index, not a reference, because services called from notifications append to the same
// vector and may move its elements.
size_t Firmware::Impl::Begin(Firmware &F, Service Which, std::string Text) {
  F.mCalls.push_back({Which, std::move(Text), EFI_SUCCESS});
  return F.mCalls.size() - 1;
}

void Firmware::Impl::Finish(Firmware &F, size_t Index, EFI_STATUS Status,
                            const std::string &Result) {
  // A test may have cleared the log from inside a notification.
  if (Index < F.mCalls.size()) {
    F.mCalls[Index].Status = Status;
    F.mCalls[Index].Text += " -> " + Result;
  }
}

EFI_STATUS Firmware::Impl::Finish(Firmware &F, size_t Index, EFI_STATUS Status) {
  Finish(F, Index, Status, StatusName(Status));
  return Status;
}

// Tells whether this call must fail and writes *Status only in that case. Counted failures are
// used up first; once they run out, Always decides.
bool Firmware::Impl::Injected(Firmware &F, Service Which, EFI_STATUS *Status) {
  auto It = F.mFailures.find(Which);
  if (It == F.mFailures.end()) {
    return false;
  }
  Failure &Fail = It->second;
  if (Fail.Remaining > 0) {
    --Fail.Remaining;
  } else if (!Fail.Always) {
    return false;
  }
  *Status = Fail.Status;
  return true;
}

// Records misuse without stopping the caller, so a test can inspect mFaults afterwards.
void Firmware::Impl::Fault(Firmware &F, std::string Text) {
  std::fprintf(stderr, "fake firmware fault: %s\n", Text.c_str());
  F.mFaults.push_back(std::move(Text));
}

// --- Lookups and log text ---

Firmware::HandleData *Firmware::Impl::LiveHandle(const Firmware &F, EFI_HANDLE Handle) {
  // Finds the handle by address before reading anything from it, so arbitrary pointers can be
  // passed in. A retired handle is treated like an unknown one.
  for (const auto &H : F.mHandles) {
    if (H.get() == Handle) {
      return H->Live ? H.get() : nullptr;
    }
  }
  return nullptr;
}

Firmware::EventData *Firmware::Impl::OpenEvent(const Firmware &F, EFI_EVENT Event) {
  for (const auto &E : F.mEvents) {
    if (E.get() == Event) {
      return E->Closed ? nullptr : E.get();
    }
  }
  return nullptr;
}

Firmware::Registration *Firmware::Impl::LiveRegistration(const Firmware &F, const void *Key) {
  for (const auto &R : F.mRegistrations) {
    if (R.get() == Key) {
      return R->Live ? R.get() : nullptr;
    }
  }
  return nullptr;
}

// The result points into H.Entries and holds only until an entry is added or removed.
Firmware::Entry *Firmware::Impl::FindEntry(HandleData &H, const EFI_GUID &Guid) {
  for (Entry &E : H.Entries) {
    if (SameGuid(E.Guid, Guid)) {
      return &E;
    }
  }
  return nullptr;
}

std::string Firmware::Impl::HandleText(const Firmware &F, EFI_HANDLE Handle) {
  if (Handle == nullptr) {
    return "NULL";
  }
  for (const auto &H : F.mHandles) {
    if (H.get() == Handle) {
      // The number is the handle's index in mHandles, starting at 0. Retired handles remain there,
      // so numbers are not reused and can still be logged as gone.
      return "Handle#" + std::to_string(H->Created) + (H->Live ? "" : "(gone)");
    }
  }
  return PointerText(Handle);
}

std::string Firmware::Impl::EventText(const Firmware &F, EFI_EVENT Event) {
  for (size_t I = 0; I < F.mEvents.size(); ++I) {
    if (F.mEvents[I].get() == Event) {
      // Events count from 1, unlike handles. Closed events keep their slot, so a number means the
      // same event throughout the log.
      return "Event#" + std::to_string(I + 1);
    }
  }
  return PointerText(Event);
}

std::string Firmware::Impl::GuidText(const EFI_GUID *Guid) {
  return Guid == nullptr ? "NULL" : "{" + FormatGuid(*Guid) + "}";
}

std::string Firmware::Impl::PointerText(const void *Pointer) {
  if (Pointer == nullptr) {
    return "NULL";
  }
  char Text[24];
  std::snprintf(Text, sizeof(Text), "%p", Pointer);
  return Text;
}

// --- Database work ---

EFI_STATUS Firmware::Impl::Install(Firmware &F, EFI_HANDLE *Handle, const EFI_GUID *Guid,
                                   void *Interface) {
  if (Handle == nullptr || Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HandleData *H = nullptr;
  if (*Handle != nullptr) {
    H = LiveHandle(F, *Handle);
    // A handle carries a GUID at most once, so FindEntry has a single possible answer.
    if (H == nullptr || FindEntry(*H, *Guid) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  } else {
    // Created only after the arguments have been checked, so a failed call leaves no empty handle
    // behind.
    F.mHandles.push_back(std::make_unique<HandleData>());
    H = F.mHandles.back().get();
    H->Created = F.mHandles.size() - 1;
    H->Live = true;
  }
  // The sequence number orders installations across all handles, which is what LocateProtocol
  // compares. Signal draws from the same counter.
  H->Entries.push_back({*Guid, Interface, ++F.mSequence});
  *Handle = H;

  // Each live registration for this GUID gets the new interface in its own queue before its event
  // is signalled. Nothing runs yet: callers dispatch once their whole change is complete.
  for (const auto &R : F.mRegistrations) {
    if (R->Live && SameGuid(R->Guid, *Guid)) {
      R->Fresh.emplace_back(H, Interface);
      Signal(F, *R->Event);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::Impl::Uninstall(Firmware &F, EFI_HANDLE Handle, const EFI_GUID *Guid,
                                     void *Interface, bool KeepEmpty) {
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HandleData *H = LiveHandle(F, Handle);
  if (H == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Entry *E = FindEntry(*H, *Guid);
  // The interface must match as well as the GUID, so a caller holding an outdated pointer cannot
  // remove a newer installation.
  if (E == nullptr || E->Interface != Interface) {
    return EFI_NOT_FOUND;
  }
  // Turns the pointer from FindEntry into an index, since erase needs an iterator.
  H->Entries.erase(H->Entries.begin() + (E - H->Entries.data()));
  if (!KeepEmpty) {
    DropIfEmpty(*H);
  }
  return EFI_SUCCESS;
}

void Firmware::Impl::DropIfEmpty(HandleData &H) {
  // Only the flag changes. The object stays allocated, so old handle values can still be
  // recognised as gone and queued registration entries can still read Live.
  if (H.Entries.empty()) {
    H.Live = false;
  }
}

void Firmware::Impl::Signal(Firmware &F, EventData &E) {
  // Counts every signal, even those that queue nothing: three signals before a dispatch give a
  // SignalCount of 3 and one notification.
  ++E.SignalCount;
  // Signalling an event that is already pending queues nothing more: it runs once.
  if ((E.Type & EVT_NOTIFY_SIGNAL) != 0 && !E.Pending) {
    E.Pending = true;
    E.PendingSince = ++F.mSequence;
  }
}

// Runs eligible notifications one at a time and searches again after each, because a notification
// may signal, close or create events. It may also reach Dispatch itself; the raised level then
// lets only higher-level events interrupt it.
void Firmware::Impl::Dispatch(Firmware &F) {
  for (;;) {
    EventData *Next = nullptr;
    for (const auto &E : F.mEvents) {
      // The comparison is strict on purpose: an event at the current level waits until the level
      // drops below its own.
      if (!E->Pending || E->Closed || E->NotifyTpl <= F.mTpl) {
        continue;
      }
      // The highest level goes first, and within one level the longest pending. With two
      // TPL_CALLBACK events pending since 4 and 7 and a TPL_NOTIFY event since 9, the order is 9,
      // 4, 7.
      if (Next == nullptr || E->NotifyTpl > Next->NotifyTpl ||
          (E->NotifyTpl == Next->NotifyTpl && E->PendingSince < Next->PendingSince)) {
        Next = E.get();
      }
    }
    if (Next == nullptr) {
      return;
    }
    // Cleared before the call so that the notification can signal its own event again; clearing it
    // afterwards would lose that signal.
    Next->Pending = false;
    ++Next->NotifyCount;
    EFI_TPL Saved = F.mTpl;
    F.mTpl = Next->NotifyTpl;
    Next->Function(Next, Next->Context);
    // A notification has to undo any TPL change it makes. A mismatch is recorded as a fault, and
    // the level from before the call is restored either way.
    if (F.mTpl != Next->NotifyTpl) {
      Fault(F, "notification " + EventText(F, Next) + " returned at TPL " + std::to_string(F.mTpl) +
                   " instead of " + std::to_string(Next->NotifyTpl));
    }
    F.mTpl = Saved;
  }
}

}  // namespace fake
