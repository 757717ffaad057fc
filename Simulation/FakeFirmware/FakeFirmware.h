// The fake UEFI firmware the host build runs the driver on. It builds real system, boot-services
// and runtime-services tables whose services are EFIAPI functions, so the driver calls them
// exactly as it calls firmware. Behind them sit a protocol database with handles, events and
// task priority levels with protocol-notify dispatch, configuration tables, a variable store,
// failure injection and a call log. Host only, single-threaded.
//
// Services the driver never needs are not left as null pointers: every other slot of the
// tables, including the opaque VOID * ones, points to a function that prints
// "unexpected call of <name>" to stderr and throws std::logic_error, so a stray call fails the
// test at once instead of jumping to address zero. (Those throwers take no arguments; the
// calling convention lets a caller pass arguments to them harmlessly.) The system table's console
// handles and protocols (ConIn, ConOut, StdErr) are null: the driver writes to the UARTs, never
// to a firmware console.
//
// Defaults of a new Firmware: system table revision 2.70; no configuration tables at all
// (tests add what they need); one handle, the image handle, carrying an
// EFI_LOADED_IMAGE_PROTOCOL whose Unload is null; TPL_APPLICATION; an empty variable store;
// no failures armed; an empty call log.
#pragma once

#include <Protocol/IpmiTransport.h>
#include <Uefi/PiHob.h>
#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiTables.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Lets GoogleTest print a GUID in a failure message (found by argument-dependent lookup).
void PrintTo(const EFI_GUID &Guid, std::ostream *Os);

namespace fake {

// "6441F818-6362-4E44-B570-7DBA31DD2453" (upper case, no braces).
std::string FormatGuid(const EFI_GUID &Guid);
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B);
// The usual firmware names ("Success", "Not Found", "Warning Stale Data", ...); any other value
// as "0x" and sixteen hex digits.
std::string StatusName(EFI_STATUS Status);
// The name alone, or nullptr for a status that has none. A table of its own, not the driver's
// EfiStatusName: an independent check of it, held to the same names by a test.
const char *KnownStatusName(EFI_STATUS Status);
// A UTF-16 variable name as UTF-8 text, for messages.
std::string Narrow(const std::u16string &Text);

// Every service the fake implements. Failure injection and the call log name them by this.
enum class Service {
  RaiseTpl,
  RestoreTpl,
  AllocatePool,
  FreePool,
  CreateEvent,
  SignalEvent,
  CloseEvent,
  InstallProtocolInterface,
  UninstallProtocolInterface,
  HandleProtocol,
  RegisterProtocolNotify,
  LocateHandle,
  InstallConfigurationTable,
  LocateProtocol,
  InstallMultipleProtocolInterfaces,
  UninstallMultipleProtocolInterfaces,
  Stall,
  GetVariable,
  GetNextVariableName,
  SetVariable,
};
const char *ServiceName(Service Which);  // "LocateProtocol", "RaiseTPL", ...

// One call of a service by the code under test, e.g.
//   Which = Service::LocateProtocol, Status = EFI_NOT_FOUND,
//   Text = "LocateProtocol({6441F818-6362-4E44-B570-7DBA31DD2453}) -> Not Found".
// RaiseTPL and RestoreTPL return no status; theirs is EFI_SUCCESS and the text shows the TPLs
// ("RaiseTPL(16) -> 4", "RestoreTPL(4)").
struct ServiceCall {
  Service Which;
  std::string Text;
  EFI_STATUS Status;
};

struct EventRecord {
  EFI_EVENT Event;
  UINT32 Type;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY Function;
  VOID *Context;
  unsigned SignalCount;  // SignalEvent calls and protocol installs that signalled it
  unsigned NotifyCount;  // times its notification function ran
  bool Closed;
};

struct Variable {
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  std::vector<uint8_t> Data;
};

// A hand-off block list, built the way the earlier boot phase leaves it: it begins with a
// 56-byte PHIT HOB (type 1). Nothing is added implicitly; call End() for the end-of-list HOB, or
// leave it out to build a list that runs off its end.
class HobListBuilder {
 public:
  static constexpr uint16_t HANDOFF_TYPE = 0x0001;
  static constexpr uint16_t HANDOFF_LENGTH = 56;
  static constexpr uint16_t END_LENGTH = 8;

  HobListBuilder();

  // A GUID HOB: HobLength = 24 + data size rounded up to 8, data padded with zeros.
  HobListBuilder &AddGuidHob(const EFI_GUID &Name, std::vector<uint8_t> Data);
  // A GUID HOB whose header claims HobLength; the name and the data follow exactly as given,
  // without padding, so the claim may be longer or shorter than what is really there.
  HobListBuilder &AddGuidHobWithLength(const EFI_GUID &Name, std::vector<uint8_t> Data,
                                       uint16_t HobLength);
  // Any header (type, length, reserved 0) followed by exactly these bytes, without padding;
  // for malformed lists (length 0, length 4, lengths running past the end).
  HobListBuilder &AddRaw(uint16_t Type, uint16_t Length, std::vector<uint8_t> BytesAfterHeader);
  // The end-of-list HOB: type 0xFFFF, length 8.
  HobListBuilder &End();

  std::vector<uint8_t> Bytes() const;
  size_t Size() const { return mBytes.size(); }
  // Offset at which the next added HOB will start.
  size_t NextOffset() const { return mBytes.size(); }

  // PHIT, one system UUID GUID HOB holding Uuid, end of list.
  static HobListBuilder WithSystemUuid(const std::array<uint8_t, 16> &Uuid);

 private:
  void Append(const void *Data, size_t Size);
  std::vector<uint8_t> mBytes;
};

class Firmware {
 public:
  static constexpr UINT32 DEFAULT_REVISION = (2u << 16) | 70u;
  static constexpr UINT64 SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ULL;      // "IBI SYST"
  static constexpr UINT64 BOOT_SERVICES_SIGNATURE = 0x56524553544F4F42ULL;     // "BOOTSERV"
  static constexpr UINT64 RUNTIME_SERVICES_SIGNATURE = 0x56524553544E5552ULL;  // "RUNTSERV"

  // Constructing makes this instance the current one (the services find it through a static
  // pointer); destroying it makes the previous one current again.
  Firmware();
  ~Firmware();
  Firmware(const Firmware &) = delete;
  Firmware &operator=(const Firmware &) = delete;

  // The current instance; the services abort with a message when there is none.
  static Firmware *Current();

  // --- Tables and the image ---
  EFI_SYSTEM_TABLE *SystemTable() { return &mSystemTable; }
  EFI_BOOT_SERVICES *BootServices() { return &mBootServices; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &mRuntimeServices; }
  void SetRevision(UINT32 Revision) { mSystemTable.Hdr.Revision = Revision; }
  EFI_HANDLE ImageHandle() const { return mImageHandle; }
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage() { return &mLoadedImage; }

  // --- Configuration tables (NumberOfTableEntries and ConfigurationTable kept consistent) ---
  void SetConfigurationTable(const EFI_GUID &Guid, void *Table);  // adds or replaces
  void RemoveConfigurationTable(const EFI_GUID &Guid);            // absent: no effect
  void ClearConfigurationTables();
  void *ConfigurationTableFor(const EFI_GUID &Guid) const;  // nullptr when absent
  // Copies the built list into 8-byte aligned storage this firmware owns (kept alive until the
  // firmware dies, even when published again), fills the PHIT's end-of-list pointer when the
  // list has an end HOB, and installs it under gEfiHobListGuid. Returns the copy.
  void *PublishHobList(const HobListBuilder &Builder);

  // --- Protocol database ---
  // Test face: the same code paths as the services (so notifications fire and TPL rules
  // apply), but not logged and not subject to failure injection. InstallProtocol throws
  // std::logic_error when the install is refused (e.g. the GUID is already on that handle).
  EFI_HANDLE InstallProtocol(const EFI_GUID &Guid, void *Interface, EFI_HANDLE Onto = nullptr);
  EFI_STATUS UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface);
  std::vector<EFI_GUID> ProtocolsOn(EFI_HANDLE Handle) const;        // in install order
  void *InterfaceOn(EFI_HANDLE Handle, const EFI_GUID &Guid) const;  // nullptr when absent
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Guid) const;   // in handle creation order
  bool IsHandle(EFI_HANDLE Handle) const;
  size_t HandleCount() const;

  // --- Events and TPL ---
  EFI_TPL CurrentTpl() const { return mTpl; }
  // Sets the TPL as a caller running at that level would. Lowering it dispatches pending
  // notifications above the new level, as RestoreTPL does; no fault checks, not logged.
  void SetCurrentTpl(EFI_TPL Tpl);
  std::vector<EventRecord> Events() const;  // in creation order, closed ones included
  std::optional<EventRecord> FindEvent(EFI_EVENT Event) const;
  // What firmware would ASSERT on: RaiseTPL below the current TPL, RestoreTPL above it, a
  // notification that returns at a different TPL. Recorded, not thrown; tests check it's empty.
  const std::vector<std::string> &Faults() const { return mFaults; }
  void ClearFaults() { mFaults.clear(); }

  // --- Variables ---
  void SetVariableData(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                       std::vector<uint8_t> Data);  // stored as given, no checks
  void RemoveVariableData(const std::u16string &Name, const EFI_GUID &Guid);
  std::optional<Variable> FindVariable(const std::u16string &Name, const EFI_GUID &Guid) const;
  size_t VariableCount() const { return mVariables.size(); }

  // --- Failure injection ---
  // The named service returns Status without doing its work (LocateProtocol also sets
  // *Interface = nullptr; CreateEvent leaves *Event untouched). The call is still logged. FailNext
  // adds to the calls already armed for that service. RaiseTPL and RestoreTPL return no status
  // and cannot be failed (std::logic_error). The services that InstallMultipleProtocolInterfaces
  // runs internally are not affected by the injection armed for InstallProtocolInterface.
  void FailNext(Service Which, EFI_STATUS Status, int Count = 1);
  void FailAlways(Service Which, EFI_STATUS Status);
  void ClearFailures();

  // --- Call log (calls by the code under test through the tables) ---
  const std::vector<ServiceCall> &Calls() const { return mCalls; }
  size_t Count(Service Which) const;
  void ClearCalls() { mCalls.clear(); }
  // Stall advances nothing but is recorded; the hook (if set) sees each call, e.g. to advance a
  // simulated clock.
  UINT64 StalledMicroseconds() const { return mStalledMicroseconds; }
  void SetStallHook(std::function<void(UINTN)> Hook) { mStallHook = std::move(Hook); }

  // --- Pool ---
  size_t LivePoolAllocations() const { return mPool.size(); }

  // The implementation behind the EFIAPI services; public so that the service functions, which
  // are plain functions, can reach it. Not for tests.
  struct Impl;

 private:
  friend struct Impl;

  struct Entry {
    EFI_GUID Guid;
    void *Interface;
    uint64_t Sequence;  // global install order
  };
  struct HandleData {
    uint64_t Created;
    bool Live;
    std::vector<Entry> Entries;
  };
  struct EventData {
    UINT32 Type;
    EFI_TPL NotifyTpl;
    EFI_EVENT_NOTIFY Function;
    VOID *Context;
    unsigned SignalCount = 0;
    unsigned NotifyCount = 0;
    bool Closed = false;
    bool Pending = false;
    uint64_t PendingSince = 0;
  };
  struct Registration {
    EFI_GUID Guid;
    EventData *Event;
    bool Live;
    std::vector<std::pair<HandleData *, void *>> Fresh;  // installs not yet handed out
  };
  struct Failure {
    EFI_STATUS Status = EFI_SUCCESS;
    int Remaining = 0;  // FailNext calls left
    bool Always = false;
  };

  void UpdateConfigurationTablePointer();

  EFI_SYSTEM_TABLE mSystemTable{};
  EFI_BOOT_SERVICES mBootServices{};
  EFI_RUNTIME_SERVICES mRuntimeServices{};
  EFI_LOADED_IMAGE_PROTOCOL mLoadedImage{};
  std::u16string mVendor = u"Quorvel fake firmware";
  EFI_HANDLE mImageHandle = nullptr;

  std::vector<EFI_CONFIGURATION_TABLE> mConfigurationTables;
  std::vector<std::unique_ptr<uint64_t[]>> mHobStorage;

  std::vector<std::unique_ptr<HandleData>> mHandles;  // dead ones kept so pointers stay unique
  uint64_t mSequence = 0;                             // orders installs and signals

  EFI_TPL mTpl = TPL_APPLICATION;
  std::vector<std::unique_ptr<EventData>> mEvents;
  std::vector<std::unique_ptr<Registration>> mRegistrations;
  std::vector<std::string> mFaults;

  std::map<std::pair<std::string, std::u16string>, Variable> mVariables;

  std::map<Service, Failure> mFailures;
  std::vector<ServiceCall> mCalls;
  UINT64 mStalledMicroseconds = 0;
  std::function<void(UINTN)> mStallHook;
  std::map<void *, std::unique_ptr<uint64_t[]>> mPool;

  Firmware *mPrevious = nullptr;
};

// An IPMI transport that records each SendIpmiCommand and answers with a status (and optional
// response bytes) the test chooses.
class RecordingIpmiTransport {
 public:
  struct Request {
    IPMI_TRANSPORT *This;
    UINT8 NetFunction;
    UINT8 Lun;
    UINT8 Command;
    UINT8 *CommandData;          // the pointer as passed
    std::vector<uint8_t> Bytes;  // copy of CommandDataSize bytes (empty if CommandData is null)
    UINT8 CommandDataSize;
    UINT8 *ResponseData;
    UINT8 *ResponseDataSize;            // the pointer as passed
    std::optional<UINT8> ResponseSize;  // *ResponseDataSize on entry, if the pointer was non-null
  };

  RecordingIpmiTransport();
  ~RecordingIpmiTransport();  // uninstalls itself if still installed
  RecordingIpmiTransport(const RecordingIpmiTransport &) = delete;
  RecordingIpmiTransport &operator=(const RecordingIpmiTransport &) = delete;

  IPMI_TRANSPORT *Transport() { return &mRecord.Transport; }
  // Installs the transport under gIpmiTransportProtocolGuid on a new handle (notifications fire).
  EFI_HANDLE Install(Firmware &Fw);
  void Uninstall();
  EFI_HANDLE Handle() const { return mHandle; }

  const std::vector<Request> &Requests() const { return mRequests; }
  void ClearRequests() { mRequests.clear(); }
  void SetStatus(EFI_STATUS Status) { mStatus = Status; }
  // Bytes written to ResponseData on each call (as many as *ResponseDataSize allows, which is
  // then set to the count written), e.g. {0x00} for completion code "normal". Default: none;
  // the response buffer and size are left untouched.
  void SetResponse(std::vector<uint8_t> Bytes) { mResponse = std::move(Bytes); }

 private:
  struct Record {
    IPMI_TRANSPORT Transport;
    RecordingIpmiTransport *Owner;
  };
  static EFI_STATUS EFIAPI Send(IPMI_TRANSPORT *This, UINT8 NetFunction, UINT8 Lun, UINT8 Command,
                                UINT8 *CommandData, UINT8 CommandDataSize, UINT8 *ResponseData,
                                UINT8 *ResponseDataSize);

  Record mRecord;
  std::vector<Request> mRequests;
  EFI_STATUS mStatus = EFI_SUCCESS;
  std::vector<uint8_t> mResponse;
  Firmware *mInstalledIn = nullptr;
  EFI_HANDLE mHandle = nullptr;
};

// GUIDs that differ from Guid in one byte only: the first, a middle and the last byte of
// each field (Data1 bytes 0-3, Data2 4-5, Data3 6-7, Data4 8-15). A comparison that looks at
// only part of a GUID takes one of them for the real one.
struct GuidDecoy {
  std::string Name;  // which byte differs, for test names
  EFI_GUID Guid;
};
inline std::vector<GuidDecoy> OneByteGuidDecoys(const EFI_GUID &Guid) {
  static constexpr struct {
    const char *Name;
    unsigned Offset;
  } BYTES[] = {{"Data1First", 0},   {"Data1Middle", 2}, {"Data1Last", 3}, {"Data2First", 4},
               {"Data2Last", 5},    {"Data3First", 6},  {"Data3Last", 7}, {"Data4First", 8},
               {"Data4Middle", 12}, {"Data4Last", 15}};
  std::vector<GuidDecoy> Decoys;
  for (const auto &Byte : BYTES) {
    GuidDecoy Decoy{Byte.Name, Guid};
    reinterpret_cast<UINT8 *>(&Decoy.Guid)[Byte.Offset] ^= 0x01;
    Decoys.push_back(Decoy);
  }
  return Decoys;
}

}  // namespace fake
