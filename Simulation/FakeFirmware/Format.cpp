// Text forms of GUIDs, statuses, service names and UTF-16 names for the fake firmware's call
// log and for test failure messages.
#include "Simulation/FakeFirmware/FakeFirmware.h"

#include <cstdio>
#include <cstring>

// Turns GUIDs, statuses, service identifiers and UTF-16 names into readable text without keeping
// any state, so calls can come in any order. PrintTo puts FormatGuid's text in braces, and
// StatusName asks KnownStatusName first, falling back to hexadecimal when there is no name. The
// functions returning const char * hand out string literals that outlive every caller, while the
// others return a string of their own.
void PrintTo(const EFI_GUID &Guid, std::ostream *Os) {
  *Os << "{" << fake::FormatGuid(Guid) << "}";
}

namespace fake {

std::string FormatGuid(const EFI_GUID &Guid) {
  char Text[40];
  // The first three fields print as integers, so the text shows their values, not their byte order
  // in memory. The result is 36 characters plus the terminator, which fits the 40-byte buffer.
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1,
                Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3],
                Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  // The fields fill all 16 bytes without padding (4 + 2 + 2 + 8), so comparing raw bytes is the
  // same as comparing fields.
  return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0;
}

// Written apart from the driver's table on purpose: the call log and the formatter fuzz use it
// as an independent reading of the status names. FakeFirmwareStatusNameTest holds the two
// tables to the same names.
const char *KnownStatusName(EFI_STATUS Status) {
  // Indexed by the status value itself, so the order matters: 0 is success and 5 is stale data.
  static const char *const WARNINGS[] = {
      "Success",
      "Warning Unknown Glyph",
      "Warning Delete Failure",
      "Warning Write Failure",
      "Warning Buffer Too Small",
      "Warning Stale Data",
  };
  // Entry i names error code i + 1. The two reserved entries hold places 29 and 30, so that "End
  // of File" stays at 31.
  static const char *const ERRORS[] = {
      "Load Error",           "Invalid Parameter",  "Unsupported",
      "Bad Buffer Size",      "Buffer Too Small",   "Not Ready",
      "Device Error",         "Write Protected",    "Out of Resources",
      "Volume Corrupt",       "Volume Full",        "No Media",
      "Media changed",        "Not Found",          "Access Denied",
      "No Response",          "No mapping",         "Time out",
      "Not started",          "Already started",    "Aborted",
      "ICMP Error",           "TFTP Error",         "Protocol Error",
      "Incompatible Version", "Security Violation", "CRC Error",
      "End of Media",         "Reserved (29)",      "Reserved (30)",
      "End of File",          "Invalid Language",   "Compromised Data",
  };
  constexpr size_t WARNING_COUNT = sizeof(WARNINGS) / sizeof(WARNINGS[0]);
  constexpr size_t ERROR_COUNT = sizeof(ERRORS) / sizeof(ERRORS[0]);
  if (Status < WARNING_COUNT) {
    return WARNINGS[Status];
  }
  if (EFI_ERROR(Status)) {
    // Removing the top bit leaves the error number: EFI_NOT_FOUND gives 14 and reads ERRORS[13].
    // The lower bound stops a bare top bit (code 0) from wrapping the index; codes above 33 have
    // no name.
    UINT64 Code = Status & ~MAX_BIT;
    if (Code >= 1 && Code <= ERROR_COUNT) {
      return ERRORS[Code - 1];
    }
  }
  return nullptr;
}

std::string StatusName(EFI_STATUS Status) {
  if (const char *Name = KnownStatusName(Status)) {
    return Name;
  }
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%016llX", static_cast<unsigned long long>(Status));
  return Text;
}

std::string Narrow(const std::u16string &Text) {
  std::string Out;
  for (char16_t C : Text) {
    if (C >= 0x20 && C < 0x7F) {
      Out += static_cast<char>(C);
    } else {
      char Escape[8];
      std::snprintf(Escape, sizeof(Escape), "\\u%04X", static_cast<unsigned>(C));
      Out += Escape;
    }
  }
  return Out;
}

const char *ServiceName(Service Which) {
  switch (Which) {
    case Service::RaiseTpl:
      return "RaiseTPL";
    case Service::RestoreTpl:
      return "RestoreTPL";
    case Service::AllocatePool:
      return "AllocatePool";
    case Service::FreePool:
      return "FreePool";
    case Service::CreateEvent:
      return "CreateEvent";
    case Service::SignalEvent:
      return "SignalEvent";
    case Service::CloseEvent:
      return "CloseEvent";
    case Service::InstallProtocolInterface:
      return "InstallProtocolInterface";
    case Service::UninstallProtocolInterface:
      return "UninstallProtocolInterface";
    case Service::HandleProtocol:
      return "HandleProtocol";
    case Service::RegisterProtocolNotify:
      return "RegisterProtocolNotify";
    case Service::LocateHandle:
      return "LocateHandle";
    case Service::InstallConfigurationTable:
      return "InstallConfigurationTable";
    case Service::LocateProtocol:
      return "LocateProtocol";
    case Service::InstallMultipleProtocolInterfaces:
      return "InstallMultipleProtocolInterfaces";
    case Service::UninstallMultipleProtocolInterfaces:
      return "UninstallMultipleProtocolInterfaces";
    case Service::Stall:
      return "Stall";
    case Service::GetVariable:
      return "GetVariable";
    case Service::GetNextVariableName:
      return "GetNextVariableName";
    case Service::SetVariable:
      return "SetVariable";
  }
  // Reached only by a value outside the enumeration, since every enumerator returns above.
  return "?";
}

}  // namespace fake
