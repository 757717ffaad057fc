// The fake variable services: a store keyed by name and vendor GUID that keeps sizes,
// attributes and deletion as firmware's variable driver does.
#include "Simulation/FakeFirmware/FakeFirmware.h"
#include "Simulation/FakeFirmware/FakeFirmwareImpl.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace fake {
namespace {

using Impl = Firmware::Impl;

// SetVariable reads attributes with neither of these bits as a request to delete, whatever the
// data size.
constexpr UINT32 ACCESS_BITS = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// This store keeps plain variables only: no authenticated writes, no appends, no hardware
// error records. Any other attribute bit is refused.
constexpr UINT32 SUPPORTED_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | ACCESS_BITS;
// A name longer than this is a missing terminator, not a name.
constexpr size_t MAX_NAME_CHARACTERS = 1024;

// Copies the name up to its NUL. Name must not be null. A name of exactly 1024 characters still
// passes; a non-NUL character at index 1024 throws, which bounds how far the loop reads past a bad
// pointer.
std::u16string ReadName(const CHAR16 *Name) {
  std::u16string Text;
  while (Name[Text.size()] != 0) {
    if (Text.size() == MAX_NAME_CHARACTERS) {
      throw std::logic_error("variable name without a terminating NUL");
    }
    Text += Name[Text.size()];
  }
  return Text;
}

// Accepts null because the services build their log text before they check parameters. A name
// without a terminator therefore throws here, before the call is begun or an injected status is
// looked at.
std::string NameText(const CHAR16 *Name) {
  return Name == nullptr ? "NULL" : "\"" + Narrow(ReadName(Name)) + "\"";
}

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

}  // namespace

// Looks the variable up by exact name and GUID. An injected status is returned ahead of the
// parameter checks, so a test can fail even a malformed call. The size is turned into text at the
// start because *DataSize is overwritten later.
EFI_STATUS EFIAPI Firmware::Impl::GetVariable(const CHAR16 *VariableName,
                                              const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                              UINTN *DataSize, VOID *Data) {
  Firmware &F = Get();
  std::string Size = DataSize == nullptr ? "NULL" : std::to_string(*DataSize);
  size_t Call = Begin(
      F, Service::GetVariable,
      "GetVariable(" + NameText(VariableName) + ", " + GuidText(VendorGuid) + ", " + Size + ")");
  EFI_STATUS Status;
  if (Injected(F, Service::GetVariable, &Status)) {
    return Finish(F, Call, Status);
  }
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) {
    return Finish(F, Call, EFI_INVALID_PARAMETER);
  }
  auto It = F.mVariables.find(VariableKey(ReadName(VariableName), *VendorGuid));
  if (It == F.mVariables.end()) {
    return Finish(F, Call, EFI_NOT_FOUND);
  }
  const Variable &V = It->second;
  // Comes before the check of Data, so a caller can ask for the size with a size of 0 and a null
  // buffer. For a 16-byte value and a *DataSize of 8, this stores 16, returns EFI_BUFFER_TOO_SMALL
  // and leaves Data untouched.
  if (*DataSize < V.Data.size()) {
    *DataSize = V.Data.size();
    if (Attributes != nullptr) {
      *Attributes = V.Attributes;
    }
    return Finish(F, Call, EFI_BUFFER_TOO_SMALL);
  }
  // The claimed size is large enough here, so a null buffer is an error unless there is nothing to
  // copy.
  if (Data == nullptr && !V.Data.empty()) {
    return Finish(F, Call, EFI_INVALID_PARAMETER);
  }
  if (!V.Data.empty()) {
    std::memcpy(Data, V.Data.data(), V.Data.size());
  }
  *DataSize = V.Data.size();
  if (Attributes != nullptr) {
    *Attributes = V.Attributes;
  }
  return Finish(F, Call, EFI_SUCCESS);
}

// Steps through mVariables without keeping a cursor: the name and GUID passed in are the position,
// and the entry after them is returned. The caller must therefore hand back both values unchanged
// between calls.
EFI_STATUS EFIAPI Firmware::Impl::GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName,
                                                      EFI_GUID *VendorGuid) {
  Firmware &F = Get();
  size_t Call =
      Begin(F, Service::GetNextVariableName,
            "GetNextVariableName(" + NameText(VariableName) + ", " + GuidText(VendorGuid) + ")");
  EFI_STATUS Status;
  if (Injected(F, Service::GetNextVariableName, &Status)) {
    return Finish(F, Call, Status);
  }
  if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr) {
    return Finish(F, Call, EFI_INVALID_PARAMETER);
  }
  std::u16string Name = ReadName(VariableName);
  // Counts bytes with the terminator: a four-character name needs (4 + 1) * 2 = 10, so a claimed
  // size of 8 is refused. Even the empty starting name needs 2.
  if ((Name.size() + 1) * sizeof(CHAR16) > *VariableNameSize) {
    // The caller's own name does not fit the size it claims for the buffer.
    return Finish(F, Call, EFI_INVALID_PARAMETER);
  }
  auto It = F.mVariables.begin();
  // An empty name starts the walk at the first entry, and the GUID's value is then ignored, though
  // its pointer must not be null.
  if (!Name.empty()) {
    It = F.mVariables.find(VariableKey(Name, *VendorGuid));
    // The previous variable has to be in the store still. Deleting it in the middle of a walk
    // makes the next step fail here, not continue.
    if (It == F.mVariables.end()) {
      return Finish(F, Call, EFI_INVALID_PARAMETER);
    }
    ++It;
  }
  if (It == F.mVariables.end()) {
    return Finish(F, Call, EFI_NOT_FOUND);
  }
  const Variable &Next = It->second;
  UINTN Needed = (Next.Name.size() + 1) * sizeof(CHAR16);
  // Only the size is written, so name and GUID still mark the old position and the caller can
  // retry with a larger buffer.
  if (*VariableNameSize < Needed) {
    *VariableNameSize = Needed;
    return Finish(F, Call, EFI_BUFFER_TOO_SMALL);
  }
  std::memcpy(VariableName, Next.Name.c_str(), Needed);
  *VendorGuid = Next.Guid;
  *VariableNameSize = Needed;
  return Finish(F, Call, EFI_SUCCESS);
}

// Creates, replaces or deletes, depending on size, attributes and whether the key exists. Every
// refusal comes before the store is touched, so a failed call leaves it unchanged.
EFI_STATUS EFIAPI Firmware::Impl::SetVariable(const CHAR16 *VariableName,
                                              const EFI_GUID *VendorGuid, UINT32 Attributes,
                                              UINTN DataSize, const VOID *Data) {
  Firmware &F = Get();
  size_t Call = Begin(F, Service::SetVariable,
                      "SetVariable(" + NameText(VariableName) + ", " + GuidText(VendorGuid) + ", " +
                          Hex(Attributes) + ", " + std::to_string(DataSize) + ")");
  EFI_STATUS Status;
  if (Injected(F, Service::SetVariable, &Status)) {
    return Finish(F, Call, Status);
  }
  // Null Data is accepted with a size of 0, which is the form a deletion takes.
  if (VariableName == nullptr || VariableName[0] == 0 || VendorGuid == nullptr ||
      (DataSize != 0 && Data == nullptr)) {
    return Finish(F, Call, EFI_INVALID_PARAMETER);
  }
  // Runtime access requires boot service access as well: 0x6 passes, 0x4 alone does not. Deletions
  // go through this check too.
  if ((Attributes & ~SUPPORTED_ATTRIBUTES) != 0 ||
      ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 &&
       (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0)) {
    return Finish(F, Call, EFI_INVALID_PARAMETER);
  }
  std::u16string Name = ReadName(VariableName);
  auto Key = VariableKey(Name, *VendorGuid);
  auto It = F.mVariables.find(Key);
  bool Exists = It != F.mVariables.end();
  bool HasAccess = (Attributes & ACCESS_BITS) != 0;

  // A variable keeps the attributes it was created with: a rewrite or a deletion that names
  // others is refused and leaves it as it was. Naming no access at all is a plain deletion.
  if (Exists && HasAccess && Attributes != It->second.Attributes) {
    return Finish(F, Call, EFI_INVALID_PARAMETER);
  }
  // Non-volatile alone (0x1) names no access, so it deletes even when data is supplied.
  if (DataSize == 0 || !HasAccess) {
    if (!Exists) {
      return Finish(F, Call, EFI_NOT_FOUND);
    }
    F.mVariables.erase(It);
    return Finish(F, Call, EFI_SUCCESS);
  }
  const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
  // Replaces the whole entry with a copy of the caller's bytes; nothing of a longer old value
  // remains.
  F.mVariables[Key] =
      Variable{Name, *VendorGuid, Attributes, std::vector<uint8_t>(Bytes, Bytes + DataSize)};
  return Finish(F, Call, EFI_SUCCESS);
}

}  // namespace fake
