// Scenario files: JSON in, a Scenario out, and a message naming the field for anything else.
#include "tools/QuorvelSim/ScenarioJson.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <type_traits>
#include <variant>

#include "tools/QuorvelSim/HexText.h"

namespace qsim {

using nlohmann::json;

// The base class is initialised before the members, so the message is built from the three strings
// before the moves below empty them. Only the field is escaped and cut here, to 120 bytes.
// Expected and Got go into the message as given, so document text has to pass through ShownValue
// or ShownText before it becomes Got. With an empty Got the ", got ..." part is left out.
ScenarioError::ScenarioError(std::string Field, std::string Expected, std::string Got)
    : std::runtime_error(TerminalText(Field, 120) + ": expected " + Expected +
                         (Got.empty() ? "" : ", got " + Got)),
      mField(std::move(Field)),
      mExpected(std::move(Expected)),
      mGot(std::move(Got)) {}

// The first three groups of a GUID lie low byte first and the last two as written, so 3F2A4B1C
// becomes 1C 4B 2A 3F while 8192 stays 81 92. ParseUuid produces the same bytes from that text and
// FormatUuid turns them back.
Bytes16 DefaultSystemUuid() {
  // 3F2A4B1C-5D6E-4F70-8192-A3B4C5D6E7F8 in the firmware's byte order.
  return {0x1C, 0x4B, 0x2A, 0x3F, 0x6E, 0x5D, 0x70, 0x4F,
          0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8};
}

namespace {

constexpr const char *STATUS_CONSTANTS[] = {
    "EFI_LOAD_ERROR",
    "EFI_INVALID_PARAMETER",
    "EFI_UNSUPPORTED",
    "EFI_BAD_BUFFER_SIZE",
    "EFI_BUFFER_TOO_SMALL",
    "EFI_NOT_READY",
    "EFI_DEVICE_ERROR",
    "EFI_WRITE_PROTECTED",
    "EFI_OUT_OF_RESOURCES",
    "EFI_VOLUME_CORRUPTED",
    "EFI_VOLUME_FULL",
    "EFI_NO_MEDIA",
    "EFI_MEDIA_CHANGED",
    "EFI_NOT_FOUND",
    "EFI_ACCESS_DENIED",
    "EFI_NO_RESPONSE",
    "EFI_NO_MAPPING",
    "EFI_TIMEOUT",
    "EFI_NOT_STARTED",
    "EFI_ALREADY_STARTED",
    "EFI_ABORTED",
    "EFI_ICMP_ERROR",
    "EFI_TFTP_ERROR",
    "EFI_PROTOCOL_ERROR",
    "EFI_INCOMPATIBLE_VERSION",
    "EFI_SECURITY_VIOLATION",
    "EFI_CRC_ERROR",
    "EFI_END_OF_MEDIA",
    "",
    "",
    "EFI_END_OF_FILE",
    "EFI_INVALID_LANGUAGE",
    "EFI_COMPROMISED_DATA",
};
// Here the index is the status value itself, with no offset and no error bit: entry 0 is success
// and entry 3 is EFI_WARN_WRITE_FAILURE. An entry may be added at the end only if it is the next
// warning code.
constexpr const char *WARNING_CONSTANTS[] = {
    "EFI_SUCCESS",
    "EFI_WARN_UNKNOWN_GLYPH",
    "EFI_WARN_DELETE_FAILURE",
    "EFI_WARN_WRITE_FAILURE",
    "EFI_WARN_BUFFER_TOO_SMALL",
    "EFI_WARN_STALE_DATA",
};

// ServiceByName searches this list and Failures builds its error text from it, so a service that
// is missing here cannot be named in a scenario. The order matters only for how the names are
// listed in messages.
constexpr fake::Service ALL_SERVICES[] = {
    fake::Service::RaiseTpl,
    fake::Service::RestoreTpl,
    fake::Service::AllocatePool,
    fake::Service::FreePool,
    fake::Service::CreateEvent,
    fake::Service::SignalEvent,
    fake::Service::CloseEvent,
    fake::Service::InstallProtocolInterface,
    fake::Service::UninstallProtocolInterface,
    fake::Service::HandleProtocol,
    fake::Service::RegisterProtocolNotify,
    fake::Service::LocateHandle,
    fake::Service::InstallConfigurationTable,
    fake::Service::LocateProtocol,
    fake::Service::InstallMultipleProtocolInterfaces,
    fake::Service::UninstallMultipleProtocolInterfaces,
    fake::Service::Stall,
    fake::Service::GetVariable,
    fake::Service::GetNextVariableName,
    fake::Service::SetVariable,
};

std::string Lower(std::string Text) {
  // The lambda takes unsigned char because std::tolower is undefined for a negative char, which a
  // byte above 0x7F is where char is signed.
  std::transform(Text.begin(), Text.end(), Text.begin(),
                 [](unsigned char C) { return char(std::tolower(C)); });
  return Text;
}

std::string Shown(const json &Value) { return ShownValue(Value); }

}  // namespace

// Reads the digits from left to right in one pass and gives nullopt for anything that is not a
// complete number: an empty text, a sign, a space, a stray letter or a value above 64 bits. It
// throws nothing, so callers can try it as one of several forms, as ParseStatus does, and word
// their own error.
std::optional<uint64_t> ParseUnsignedText(const std::string &Text) {
  if (Text.empty()) {
    return std::nullopt;
  }
  int Base = 10;
  size_t Start = 0;
  // At least one character must follow the prefix. A bare "0x" stays decimal and is then refused
  // by the rule on leading zeros below.
  if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    Base = 16;
    Start = 2;
  }
  // One rule with the BMC simulator's: '_' only between two digits, and no leading zero on a
  // decimal number, which could be meant as octal.
  if (Base == 10 && Text.size() > 1 && Text[0] == '0') {
    return std::nullopt;
  }
  // The bounds check lets the separator test look one place past the current character. So "1_000"
  // is 1000, while "1_", "1__0" and "0x_1" are refused, because a '_' there lacks a digit on one
  // side. In hex the letters count as digits too.
  const auto IsDigit = [&](size_t I) {
    return I < Text.size() && (std::isdigit(static_cast<unsigned char>(Text[I])) ||
                               (Base == 16 && std::isxdigit(static_cast<unsigned char>(Text[I]))));
  };
  uint64_t Value = 0;
  for (size_t I = Start; I < Text.size(); ++I) {
    const char C = Text[I];
    unsigned Digit;
    if (C >= '0' && C <= '9') {
      Digit = unsigned(C - '0');
    } else if (Base == 16 && C >= 'a' && C <= 'f') {
      Digit = unsigned(C - 'a' + 10);
    } else if (Base == 16 && C >= 'A' && C <= 'F') {
      Digit = unsigned(C - 'A' + 10);
    } else if (C == '_' && I > Start && IsDigit(I - 1) && IsDigit(I + 1)) {
      continue;  // digit group separator: 0x8000_0000
    } else {
      return std::nullopt;
    }
    // Tests for overflow before it can happen. For 18446744073709551615 the last step has Value
    // 1844674407370955161 and Digit 5, and the bound is the same number, so it passes. With a
    // final 6 the bound drops to 1844674407370955160 and the text is refused.
    if (Value > (UINT64_MAX - Digit) / unsigned(Base)) {
      return std::nullopt;
    }
    Value = Value * unsigned(Base) + Digit;
  }
  return Value;
}

namespace {

// Register-sized ranges read best in hex (0..0xFF), counts and small numbers in decimal.
std::string RangeText(uint64_t Max) {
  // (Max + 1) & Max is zero when Max is a run of one bits. 0xFF is therefore shown as 0..0xFF, and
  // 4096 as 0..4096. The lower bound keeps small limits such as 7 or 0x7F decimal (0..127). 0xFE,
  // the limit of the configuration offsets, is not such a run and is named separately. For
  // UINT64_MAX the sum wraps to 0, which still gives hex.
  const bool RegisterSized = Max >= 0xFE && ((Max + 1) & Max) == 0;
  char Text[64];
  std::snprintf(Text, sizeof(Text), RegisterSized || Max == 0xFE ? "0..0x%llX" : "0..%llu",
                static_cast<unsigned long long>(Max));
  return Text;
}

// An unsigned number: a JSON integer or a string in decimal or 0x-hex.
uint64_t Unsigned(const json &Value, const std::string &Field, uint64_t Max,
                  const std::string &What) {
  // Max is checked here for every accepted form, which is why the callers can narrow the result
  // with a plain cast: a call with Max 0xFFFF cannot lose bits in uint16_t. What is put before the
  // range in the message, so it should read as a noun such as "a baud divisor".
  const std::string Expected =
      What + " (" + RangeText(Max) + ", a number or a string such as \"0x1F\")";
  std::optional<uint64_t> Parsed;
  if (Value.is_number_unsigned()) {
    Parsed = Value.get<uint64_t>();
  } else if (Value.is_number_integer() && Value.get<int64_t>() >= 0) {
    // A number that is not negative can still be held as a signed integer, as the parser does for
    // "-0". Negative numbers match no branch, leave Parsed empty and end in the error below, as do
    // fractions, null and booleans.
    Parsed = uint64_t(Value.get<int64_t>());
  } else if (Value.is_string()) {
    Parsed = ParseUnsignedText(Value.get<std::string>());
  }
  if (!Parsed || *Parsed > Max) {
    throw ScenarioError(Field, Expected, Shown(Value));
  }
  return *Parsed;
}

// The default wording suits a plain byte. Callers pass their own What where the field has a
// meaning worth naming in the error.
uint8_t Byte(const json &Value, const std::string &Field, const std::string &What = "a byte") {
  return uint8_t(Unsigned(Value, Field, 0xFF, What));
}

// Takes the JSON literals, the integers 0 and 1, and the same four as text in either letter case.
// Other numbers are refused rather than read as true, so a 2 in a flag is reported with its field.
bool Boolean(const json &Value, const std::string &Field) {
  if (Value.is_boolean()) {
    return Value.get<bool>();
  }
  if (Value.is_number_integer() && (Value.get<int64_t>() == 0 || Value.get<int64_t>() == 1)) {
    return Value.get<int64_t>() == 1;
  }
  if (Value.is_string()) {
    const std::string Text = Lower(Value.get<std::string>());
    if (Text == "true" || Text == "1") return true;
    if (Text == "false" || Text == "0") return false;
  }
  throw ScenarioError(Field, "true or false (or 1 or 0)", Shown(Value));
}

std::string Text(const json &Value, const std::string &Field, const std::string &What) {
  if (!Value.is_string()) {
    throw ScenarioError(Field, What, Shown(Value));
  }
  return Value.get<std::string>();
}

// Text goes to ParseStatus, which knows both spellings of a name and also numbers in text. A JSON
// number is taken as the raw status without a check that such a code exists, so a scenario can
// make a service return a value that has no name.
EFI_STATUS Status(const json &Value, const std::string &Field) {
  const std::string Expected =
      "an EFI_STATUS: a name such as \"EFI_DEVICE_ERROR\", \"EFI_WARN_WRITE_FAILURE\", "
      "\"Device Error\", or a number such as \"0x8000000000000007\"";
  if (Value.is_string()) {
    if (auto Parsed = ParseStatus(Value.get<std::string>())) {
      return *Parsed;
    }
  } else if (Value.is_number_unsigned() ||
             (Value.is_number_integer() && Value.get<int64_t>() >= 0)) {
    return Value.get<uint64_t>();
  }
  throw ScenarioError(Field, Expected, Shown(Value));
}

void CheckObject(const json &Value, const std::string &Field, const std::string &What) {
  if (!Value.is_object()) {
    throw ScenarioError(Field, What, Shown(Value));
  }
}

// Every key of the object must be one of Known (keys starting with '_' are comments).
void CheckKeys(const json &Object, const std::string &Field, std::vector<std::string> Known) {
  // Without this check a misspelled optional field would silently keep its default, since the
  // readers only ask whether the names they know are present. Call it before reading the fields.
  // Keys with a leading '_' pass unread, whatever their value is.
  for (const auto &Item : Object.items()) {
    if (!Item.key().empty() && Item.key()[0] == '_') {
      continue;
    }
    if (std::find(Known.begin(), Known.end(), Item.key()) == Known.end()) {
      std::string List;
      for (const std::string &Name : Known) {
        List += (List.empty() ? "" : ", ") + Name;
      }
      throw ScenarioError(Field + "." + Item.key(), "one of the fields " + List,
                          "an unknown field");
    }
  }
}

// At the top level the path is empty and the key stands alone, without a leading dot. Otherwise
// "uarts[0]" and "stuck" give "uarts[0].stuck".
std::string Join(const std::string &Field, const std::string &Key) {
  return Field.empty() ? Key : Field + "." + Key;
}

std::string Index(const std::string &Field, size_t I) {
  return Field + "[" + std::to_string(I) + "]";
}

// Spaces and colons are dropped before the digits are paired, so "5A 01", "5a:01" and "5A01" give
// the same two bytes. An odd number of digits is refused instead of being padded. A text without
// digits gives an empty list, which is how a variable without data can be written.
std::vector<uint8_t> HexBytes(const json &Value, const std::string &Field) {
  const std::string Expected = "bytes as hex digits, two per byte (spaces or colons allowed)";
  if (!Value.is_string()) {
    throw ScenarioError(Field, Expected, Shown(Value));
  }
  std::string Digits;
  for (char C : Value.get<std::string>()) {
    if (C == ' ' || C == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(C))) {
      throw ScenarioError(Field, Expected, Shown(Value));
    }
    Digits += C;
  }
  if (Digits.size() % 2 != 0) {
    throw ScenarioError(Field, Expected, Shown(Value));
  }
  std::vector<uint8_t> Bytes;
  for (size_t I = 0; I < Digits.size(); I += 2) {
    // stoul cannot fail or overflow here: the loop above admitted hex digits only, and there are
    // exactly two of them per call.
    Bytes.push_back(uint8_t(std::stoul(Digits.substr(I, 2), nullptr, 16)));
  }
  return Bytes;
}

Bytes16 Uuid(const json &Value, const std::string &Field) {
  const std::string Expected =
      "a GUID \"8-4-4-4-12\" (e.g. \"3F2A4B1C-5D6E-4F70-8192-A3B4C5D6E7F8\") or 16 bytes as 32 "
      "hex digits in memory order";
  if (Value.is_string()) {
    if (auto Parsed = ParseUuid(Value.get<std::string>())) {
      return *Parsed;
    }
  }
  throw ScenarioError(Field, Expected, Shown(Value));
}

// ---- Settings ----

using SettingTarget = std::variant<UINT8 MODULE_SETTINGS::*, UINT16 MODULE_SETTINGS::*,
                                   UINT32 MODULE_SETTINGS::*, UINT64 MODULE_SETTINGS::*>;

// How a report shows a setting's value: TRUE/FALSE, decimal, hex with every digit the field
// holds, or hex without leading zeros (an address).
enum class SettingForm : uint8_t { Boolean, Decimal, Hex, Address };

// Ties the name used in scenario files to a member of MODULE_SETTINGS. The variant keeps the
// member's width, from which the accepted range, the number of hex digits shown and the slot size
// are derived. A Boolean entry must point to a UINT8 member, because Settings fetches it with
// std::get and would throw std::bad_variant_access for another width.
struct SettingField {
  const char *Name;
  SettingTarget Target;
  SettingForm As;
};

// The single table behind reading, storing, showing and canonicalising numeric settings. A new
// numeric setting needs one row here and is then known to CheckKeys, Settings, SettingText,
// StoreNumericSetting and CanonicalSettings. The list is built once, on the first call.
const std::vector<SettingField> &NumericSettings() {
  static const std::vector<SettingField> FIELDS = {
      {"RequiredFirmwareRevision", &MODULE_SETTINGS::RequiredFirmwareRevision, SettingForm::Hex},
      {"UnloadSupported", &MODULE_SETTINGS::UnloadSupported, SettingForm::Hex},
      {"DebugLevelInitialMask", &MODULE_SETTINGS::DebugLevelInitialMask, SettingForm::Hex},
      {"DebugLevelPresetWord", &MODULE_SETTINGS::DebugLevelPresetWord, SettingForm::Hex},
      {"DebugPropertyMask", &MODULE_SETTINGS::DebugPropertyMask, SettingForm::Hex},
      {"FixedPrintLevelMask", &MODULE_SETTINGS::FixedPrintLevelMask, SettingForm::Hex},
      {"MaximumAsciiStringLength", &MODULE_SETTINGS::MaximumAsciiStringLength,
       SettingForm::Decimal},
      {"SerialUseMmio", &MODULE_SETTINGS::SerialUseMmio, SettingForm::Boolean},
      {"SerialRegisterStride", &MODULE_SETTINGS::SerialRegisterStride, SettingForm::Decimal},
      {"SerialFifoControl", &MODULE_SETTINGS::SerialFifoControl, SettingForm::Hex},
      {"SerialBaseAddress", &MODULE_SETTINGS::SerialBaseAddress, SettingForm::Address},
      {"SerialLineControl", &MODULE_SETTINGS::SerialLineControl, SettingForm::Hex},
      {"SerialExtendedTxFifoSize", &MODULE_SETTINGS::SerialExtendedTxFifoSize,
       SettingForm::Decimal},
      {"SerialHardwareFlowControl", &MODULE_SETTINGS::SerialHardwareFlowControl,
       SettingForm::Boolean},
      {"SerialDetectCable", &MODULE_SETTINGS::SerialDetectCable, SettingForm::Boolean},
      {"LpcIoDecodeRanges", &MODULE_SETTINGS::LpcIoDecodeRanges, SettingForm::Hex},
      {"LpcIoDecodeMask", &MODULE_SETTINGS::LpcIoDecodeMask, SettingForm::Hex},
      {"LpcIoEnables", &MODULE_SETTINGS::LpcIoEnables, SettingForm::Hex},
      {"LpcIoEnablesMask", &MODULE_SETTINGS::LpcIoEnablesMask, SettingForm::Hex},
  };
  return FIELDS;
}

// The two settings added by hand are not numbers and so have no row in the table. Settings and
// CanonicalSettings each treat them by name.
std::vector<std::string> SettingNames() {
  std::vector<std::string> Names;
  for (const SettingField &F : NumericSettings()) Names.push_back(F.Name);
  Names.push_back("ModuleBaseName");
  Names.push_back("SerialPciDevicePath");
  return Names;
}

// The visitor widens the member to 64 bits and derives the digit count from its size. A UINT8
// shown as Hex thus gets two digits and a UINT32 eight, leading zeros included. The Address form
// sets the count back to 0, which asks for no padding.
std::string SettingText(const MODULE_SETTINGS &S, const SettingField &F) {
  uint64_t Value = 0;
  int Digits = 0;
  std::visit(
      [&](auto Member) {
        Value = S.*Member;
        Digits = int(2 * sizeof(S.*Member));
      },
      F.Target);
  switch (F.As) {
    case SettingForm::Boolean:
      return Value != 0 ? "TRUE" : "FALSE";
    case SettingForm::Decimal:
      return std::to_string(Value);
    case SettingForm::Address:
      Digits = 0;
      break;
    case SettingForm::Hex:
      break;
  }
  return Hex(Value, Digits);
}

// Gives the path with exactly one end entry, whether or not the scenario wrote one. An empty list
// therefore becomes a path holding the end entry alone. That differs from an empty vector, which
// in Scenario::PciPath means the build's own path.
std::vector<SERIAL_PCI_PATH_ENTRY> PciPath(const json &Value, const std::string &Field) {
  const std::string Expected =
      "a list of {\"device\": 0..31, \"function\": 0..7, \"powerControlOffset\": even "
      "0..0xFE} entries, bridges first and the UART last";
  if (!Value.is_array()) {
    throw ScenarioError(Field, Expected, Shown(Value));
  }
  std::vector<SERIAL_PCI_PATH_ENTRY> Path;
  for (size_t I = 0; I < Value.size(); ++I) {
    const json &Entry = Value[I];
    const std::string At = Index(Field, I);
    CheckObject(Entry, At, "an object {\"device\", \"function\", \"powerControlOffset\"}");
    CheckKeys(Entry, At, {"device", "function", "powerControlOffset"});
    if (!Entry.contains("device")) {
      throw ScenarioError(At + ".device", "a device number 0..31 (or 0xFF to end the path)",
                          "nothing");
    }
    SERIAL_PCI_PATH_ENTRY E{};
    const char *DeviceForm = "a device number 0..31, or 0xFF to end the path";
    E.Device = Byte(Entry["device"], At + ".device", DeviceForm);
    // Byte has already limited the number to 0..0xFF. What remains to refuse is the gap between
    // the largest device number, 31, and the end marker.
    if (E.Device > 31 && E.Device != SERIAL_PCI_PATH_END) {
      throw ScenarioError(At + ".device", DeviceForm, Shown(Entry["device"]));
    }
    E.Function =
        Entry.contains("function")
            ? uint8_t(Unsigned(Entry["function"], At + ".function", 7, "a function number"))
            : 0;
    if (Entry.contains("powerControlOffset")) {
      const uint64_t Offset = Unsigned(Entry["powerControlOffset"], At + ".powerControlOffset",
                                       0xFE, "an even configuration offset of the PMCSR, 0 = none");
      // The register is 16 bits wide and sits on an even offset, so 0x45 is refused and 0x44
      // taken. The upper limit 0xFE is the last even offset within the 256 bytes of standard
      // configuration space.
      if (Offset % 2 != 0) {
        throw ScenarioError(At + ".powerControlOffset",
                            "an even configuration offset (16-bit register), 0 = none",
                            Shown(Entry["powerControlOffset"]));
      }
      E.PowerControlOffset = uint16_t(Offset);
    }
    Path.push_back(E);
    if (E.Device == SERIAL_PCI_PATH_END) {
      // Entries after the end marker would have no effect on a walk that stops there, so they are
      // reported instead of being dropped. The error names the first entry that is too many.
      if (I + 1 < Value.size()) {
        throw ScenarioError(Index(Field, I + 1),
                            "nothing after the end entry (device 0xFF) of the path",
                            Shown(Value[I + 1]));
      }
      break;
    }
  }
  // The loop may have stopped at an explicit end entry, and then nothing is added. Path.empty()
  // has to be tested first, since back() on an empty vector is undefined.
  if (Path.empty() || Path.back().Device != SERIAL_PCI_PATH_END) {
    Path.push_back({SERIAL_PCI_PATH_END, 0, 0});
  }
  return Path;
}

// Writes over whatever S.Settings holds already, the build's values or a board's, one named
// setting at a time. Settings that are not named keep their value and their recorded origin. Call
// it after the board's values have been copied in, or they would replace what the scenario asked
// for.
void Settings(const json &Value, const std::string &Field, Scenario &S) {
  CheckObject(Value, Field, "an object of module settings by name");
  CheckKeys(Value, Field, SettingNames());
  for (const auto &Item : Value.items()) {
    const std::string &Name = Item.key();
    if (!Name.empty() && Name[0] == '_') continue;
    const std::string At = Join(Field, Name);
    S.SettingsGiven.insert(Name);
    // Replaces the board's origin for this name, if there was one. The board's own entry survives
    // in BoardGave, so a report can still tell what was overridden.
    S.SettingsFrom[Name] = "the scenario's settings";
    if (Name == "ModuleBaseName") {
      S.ModuleBaseName = Text(Item.value(), At, "a string");
      continue;
    }
    if (Name == "SerialPciDevicePath") {
      S.PciPath = PciPath(Item.value(), At);
      continue;
    }
    for (const SettingField &F : NumericSettings()) {
      if (Name != F.Name) continue;
      if (F.As == SettingForm::Boolean) {
        // The value is stored as TRUE or FALSE, so a Boolean setting given as "1", 1 or true ends
        // up the same. The width tests below would also match this member and would take numbers
        // up to 0xFF, which is why the Boolean form is tested first.
        S.Settings.*std::get<UINT8 MODULE_SETTINGS::*>(F.Target) =
            Boolean(Item.value(), At) ? TRUE : FALSE;
      } else if (auto *U8 = std::get_if<UINT8 MODULE_SETTINGS::*>(&F.Target)) {
        S.Settings.*(*U8) = uint8_t(Unsigned(Item.value(), At, 0xFF, "an 8-bit value"));
      } else if (auto *U16 = std::get_if<UINT16 MODULE_SETTINGS::*>(&F.Target)) {
        S.Settings.*(*U16) = uint16_t(Unsigned(Item.value(), At, 0xFFFF, "a 16-bit value"));
      } else if (auto *U32 = std::get_if<UINT32 MODULE_SETTINGS::*>(&F.Target)) {
        S.Settings.*(*U32) = uint32_t(Unsigned(Item.value(), At, 0xFFFFFFFF, "a 32-bit value"));
      } else {
        S.Settings.*std::get<UINT64 MODULE_SETTINGS::*>(F.Target) =
            Unsigned(Item.value(), At, UINT64_MAX, "a 64-bit value");
      }
    }
  }
}

// ---- The platform ----

void Hobs(const json &Value, const std::string &Field, Scenario &S) {
  // Reads both HOBs into S and leaves a HOB that is not mentioned at its default: the system UUID
  // present with the default value, the mask absent. Either one may be given as a word, as a bare
  // value, or as an object when the number of data bytes matters.
  CheckObject(Value, Field, "an object {\"systemUuid\", \"debugMask\"}");
  CheckKeys(Value, Field, {"systemUuid", "debugMask"});
  if (Value.contains("systemUuid")) {
    const json &U = Value["systemUuid"];
    const std::string At = Field + ".systemUuid";
    if (U.is_string() && Lower(U.get<std::string>()) == "absent") {
      S.Uuid.Present = false;
    } else if (U.is_string()) {
      S.Uuid.Present = true;
      S.Uuid.Value = Uuid(U, At);
    } else {
      CheckObject(U, At,
                  "\"absent\", a GUID, or an object {\"value\", \"dataBytes\", \"duplicate\"}");
      CheckKeys(U, At, {"value", "dataBytes", "duplicate"});
      S.Uuid.Present = true;
      // Read before "duplicate", because a duplicate of true is computed from this value. If
      // "value" is missing, the default UUID that ReadScenarioFields stored earlier stays in
      // place, so {"dataBytes": 8} shortens the default HOB.
      if (U.contains("value")) S.Uuid.Value = Uuid(U["value"], At + ".value");
      if (U.contains("dataBytes")) {
        S.Uuid.DataBytes = unsigned(
            Unsigned(U["dataBytes"], At + ".dataBytes", 16, "the data bytes really in the HOB"));
      }
      if (U.contains("duplicate")) {
        const json &D = U["duplicate"];
        if (D.is_boolean()) {
          if (D.get<bool>()) {
            // Inverting each byte gives a second UUID that differs from the first in every
            // position (0x1C becomes 0xE3). If the driver sent the wrong HOB, no byte could match
            // by chance. A duplicate of false leaves the optional empty.
            Bytes16 Second = S.Uuid.Value;
            for (uint8_t &B : Second) B = uint8_t(~B);
            S.Uuid.Duplicate = Second;
          }
        } else {
          S.Uuid.Duplicate = Uuid(D, At + ".duplicate");
        }
      }
    }
  }
  if (Value.contains("debugMask")) {
    const json &M = Value["debugMask"];
    const std::string At = Field + ".debugMask";
    if (M.is_string() && Lower(M.get<std::string>()) == "absent") {
      S.Mask.Present = false;
    } else if (M.is_object()) {
      CheckKeys(M, At, {"value", "dataBytes"});
      S.Mask.Present = true;
      if (M.contains("value")) {
        S.Mask.Value = uint32_t(Unsigned(M["value"], At + ".value", 0xFFFFFFFF, "a 32-bit mask"));
      }
      if (M.contains("dataBytes")) {
        S.Mask.DataBytes = unsigned(
            Unsigned(M["dataBytes"], At + ".dataBytes", 4, "the data bytes really in the HOB"));
      }
    } else {
      // Whatever is neither "absent" nor an object is tried as a number, so 0x80000000 can be
      // given as decimal or as hex text. A HOB given this way keeps its default of four data
      // bytes.
      S.Mask.Present = true;
      S.Mask.Value = uint32_t(Unsigned(
          M, At, 0xFFFFFFFF, "\"absent\", a 32-bit mask, or an object {\"value\", \"dataBytes\"}"));
    }
  }
}

// JSON object keys are text, so the index is parsed from the key by the same rules as other
// numbers in text. Several spellings can then name one index, which the parser's check for
// repeated keys cannot see.
void Cmos(const json &Value, const std::string &Field, Scenario &S) {
  CheckObject(Value, Field, "an object of CMOS bytes by index, e.g. {\"0x6F\": \"0x02\"}");
  std::map<uint8_t, std::string> Given;  // index -> the key that gave it
  for (const auto &Item : Value.items()) {
    if (!Item.key().empty() && Item.key()[0] == '_') continue;
    const std::string At = Field + "[\"" + Item.key() + "\"]";
    auto Offset = ParseUnsignedText(Item.key());
    if (!Offset || *Offset > 0x7F) {
      throw ScenarioError(At, "a CMOS index 0..0x7F as the key (e.g. \"0x7A\" or \"122\")",
                          ShownText(Item.key()));
    }
    // emplace leaves an existing entry alone and returns it, which supplies the earlier spelling
    // for the message. With "0x7A" and "122" in one object both parse to index 122, and the second
    // is refused rather than overwriting the first.
    const auto [Earlier, First] = Given.emplace(uint8_t(*Offset), Item.key());
    if (!First) {
      throw ScenarioError(
          At, "each CMOS index once",
          ShownText(Item.key()) + ", the same index as " + ShownText(Earlier->second));
    }
    S.Cmos[uint8_t(*Offset)] = Byte(Item.value(), At, "a CMOS byte");
  }
}

// Giving an object makes the variable present even if the object is empty. It then has the default
// attributes and 16 bytes of 0x5A.
void Variable(const json &Value, const std::string &Field, Scenario &S) {
  if (Value.is_string() && Lower(Value.get<std::string>()) == "absent") {
    S.Variable.Present = false;
    return;
  }
  CheckObject(Value, Field,
              "\"absent\" or an object {\"size\", \"fill\", \"data\", \"attributes\"}");
  CheckKeys(Value, Field, {"size", "fill", "data", "attributes"});
  S.Variable.Present = true;
  if (Value.contains("attributes")) {
    S.Variable.Attributes =
        uint32_t(Unsigned(Value["attributes"], Field + ".attributes", 0xFFFFFFFF,
                          "variable attributes (0x7 = non-volatile, boot and runtime access)"));
  }
  if (Value.contains("data")) {
    // The two ways of giving the content exclude each other, because "data" already fixes both the
    // length and the bytes. The limit of 4096 bytes is applied to both: below to the decoded
    // bytes, and further down as the maximum of "size".
    if (Value.contains("size") || Value.contains("fill")) {
      throw ScenarioError(Field + ".data", "either \"data\" or \"size\"/\"fill\", not both",
                          "both");
    }
    S.Variable.Data = HexBytes(Value["data"], Field + ".data");
    if (S.Variable.Data.size() > 4096) {
      throw ScenarioError(Field + ".data", "at most 4096 bytes of data",
                          std::to_string(S.Variable.Data.size()) + " bytes");
    }
    return;
  }
  // Either field may be left out. {"size": 4} gives four bytes of 0x5A, {"fill": 0} gives sixteen
  // zero bytes, and a size of 0 gives a present variable without data.
  const size_t Size =
      Value.contains("size")
          ? size_t(Unsigned(Value["size"], Field + ".size", 4096, "the data size in bytes"))
          : 16;
  const uint8_t Fill = Value.contains("fill") ? Byte(Value["fill"], Field + ".fill") : 0x5A;
  S.Variable.Data.assign(Size, Fill);
}

// The words set all three fields, so they replace the defaults completely. The object form changes
// just what it names: {"installLater": 2} keeps AtEntry true and adds two installs after the entry
// has returned.
void VariableWrite(const json &Value, const std::string &Field, Scenario &S) {
  const std::string Expected =
      "\"at-entry\", \"never\", or an object {\"atEntry\", \"installLater\", "
      "\"rewriteVariableBeforeEach\"}";
  if (Value.is_string()) {
    const std::string T = Lower(Value.get<std::string>());
    if (T == "at-entry" || T == "present") {
      S.VariableWrite = {true, 0, false};
      return;
    }
    if (T == "never" || T == "absent") {
      S.VariableWrite = {false, 0, false};
      return;
    }
    throw ScenarioError(Field, Expected, Shown(Value));
  }
  CheckObject(Value, Field, Expected);
  CheckKeys(Value, Field, {"atEntry", "installLater", "rewriteVariableBeforeEach"});
  if (Value.contains("atEntry"))
    S.VariableWrite.AtEntry = Boolean(Value["atEntry"], Field + ".atEntry");
  if (Value.contains("installLater")) {
    S.VariableWrite.InstallLater = unsigned(Unsigned(Value["installLater"], Field + ".installLater",
                                                     100, "how many installs after the entry"));
  }
  if (Value.contains("rewriteVariableBeforeEach")) {
    S.VariableWrite.RewriteVariableBeforeEach =
        Boolean(Value["rewriteVariableBeforeEach"], Field + ".rewriteVariableBeforeEach");
  }
}

// The two words for a missing transport are tested before the text is tried as a status, and a
// status name implies a working transport that returns it. In the object form the status is
// optional and stays EFI_SUCCESS when it is left out.
void Ipmi(const json &Value, const std::string &Field, Scenario &S) {
  if (Value.is_string()) {
    const std::string T = Lower(Value.get<std::string>());
    if (T == "absent") {
      S.Ipmi = {IpmiMode::Absent, EFI_SUCCESS};
      return;
    }
    if (T == "null-interface") {
      S.Ipmi = {IpmiMode::NullInterface, EFI_SUCCESS};
      return;
    }
  }
  if (Value.is_object()) {
    CheckKeys(Value, Field, {"status"});
    S.Ipmi.Mode = IpmiMode::Present;
    if (Value.contains("status")) S.Ipmi.Status = Status(Value["status"], Field + ".status");
    return;
  }
  if (Value.is_string()) {
    if (auto Parsed = ParseStatus(Value.get<std::string>())) {
      S.Ipmi = {IpmiMode::Present, *Parsed};
      return;
    }
  }
  throw ScenarioError(Field,
                      "\"absent\", \"null-interface\", a status the transport returns (e.g. "
                      "\"EFI_DEVICE_ERROR\"), or {\"status\": ...}",
                      Shown(Value));
}

// Turns each entry into a range of call numbers of one service and checks it against the ranges
// accepted so far. The optional fields default to skipping no call and failing one. Entries are
// kept in file order, so an index into S.Failures is also an index into the scenario's list, which
// the overlap message relies on.
void Failures(const json &Value, const std::string &Field, Scenario &S) {
  if (!Value.is_array()) {
    throw ScenarioError(Field, "a list of {\"service\", \"status\", \"skip\", \"count\"}",
                        Shown(Value));
  }
  for (size_t I = 0; I < Value.size(); ++I) {
    const json &F = Value[I];
    const std::string At = Index(Field, I);
    CheckObject(F, At, "an object {\"service\", \"status\", \"skip\", \"count\"}");
    CheckKeys(F, At, {"service", "status", "skip", "count"});
    FailureSetup Failure;
    std::string ServiceNames;
    for (fake::Service Which : ALL_SERVICES) {
      // The two TPL services have no status to return, so they are left out of the names offered
      // here and refused again below, even though ServiceByName finds them.
      if (Which == fake::Service::RaiseTpl || Which == fake::Service::RestoreTpl) continue;
      ServiceNames += (ServiceNames.empty() ? "" : ", ") + std::string(fake::ServiceName(Which));
    }
    if (!F.contains("service")) {
      throw ScenarioError(At + ".service", "a service name: " + ServiceNames, "nothing");
    }
    auto Which =
        F["service"].is_string() ? ServiceByName(F["service"].get<std::string>()) : std::nullopt;
    // A value that is not text has already become nullopt, so wrong types and unknown names share
    // this error.
    if (!Which || *Which == fake::Service::RaiseTpl || *Which == fake::Service::RestoreTpl) {
      throw ScenarioError(At + ".service",
                          "a service that returns a status: " + ServiceNames +
                              " (RaiseTPL and RestoreTPL return none and cannot fail)",
                          Shown(F["service"]));
    }
    Failure.Which = *Which;
    if (!F.contains("status")) {
      throw ScenarioError(At + ".status", "the status the service returns", "nothing");
    }
    Failure.Status = Status(F["status"], At + ".status");
    if (F.contains("skip")) {
      Failure.Skip = unsigned(Unsigned(F["skip"], At + ".skip", 1000000,
                                       "how many calls succeed before the first failure"));
    }
    if (F.contains("count")) {
      if (F["count"].is_string() && Lower(F["count"].get<std::string>()) == "always") {
        Failure.Always = true;
      } else {
        Failure.Count = unsigned(
            Unsigned(F["count"], At + ".count", 1000000, "how many calls fail, or \"always\""));
      }
    }
    // The first failure that covers a call decides it, so two that cover the same call of
    // one service contradict each other.
    const uint64_t End = Failure.Always ? UINT64_MAX : uint64_t(Failure.Skip) + Failure.Count;
    // The ranges are half open. Skip 2 with Count 3 covers calls 2, 3 and 4, so a later entry for
    // the same service may start at 5 but not at 4. A Count of 0 makes End equal to Skip; such an
    // entry covers no call and the loop is not entered.
    for (size_t J = 0; J < S.Failures.size() && End > Failure.Skip; ++J) {
      const FailureSetup &Earlier = S.Failures[J];
      // Widened to 64 bits before the addition. "always" is modelled as an end that no call number
      // reaches, so anything for the same service that starts later overlaps with it.
      const uint64_t EarlierEnd =
          Earlier.Always ? UINT64_MAX : uint64_t(Earlier.Skip) + Earlier.Count;
      if (Earlier.Which == Failure.Which && EarlierEnd > Earlier.Skip &&
          Failure.Skip < EarlierEnd && Earlier.Skip < End) {
        throw ScenarioError(At,
                            "calls of " + std::string(fake::ServiceName(Failure.Which)) +
                                " that no earlier failure covers",
                            "calls that " + Index(Field, J) + " already fails");
      }
    }
    S.Failures.push_back(Failure);
  }
}

// "present": false with anything else set for the device: the other fields would be ignored.
void RefuseSettingsOfAnAbsentDevice(const json &Value, const std::string &Field, bool Present,
                                    const std::string &What) {
  // Expects that CheckKeys has run and that "present" has been read, since it judges by the value
  // passed in. It stops at the first other field, while '_' comments stay allowed. Given
  // {"present": false, "stuck": true}, it names "stuck" as the offending field.
  if (Present) return;
  for (const auto &Item : Value.items()) {
    if (Item.key() == "present" || (!Item.key().empty() && Item.key()[0] == '_')) continue;
    throw ScenarioError(Join(Field, Item.key()),
                        "nothing else for an absent " + What + " (\"present\": false)",
                        Shown(Item.value()));
  }
}

void SuperIo(const json &Value, const std::string &Field, Scenario &S) {
  if (Value.is_string() && Lower(Value.get<std::string>()) == "absent") {
    S.SuperIo.Present = false;
    return;
  }
  CheckObject(Value, Field,
              "\"absent\" or an object {\"device3Activation\", \"device2Activation\"}");
  CheckKeys(Value, Field, {"present", "device3Activation", "device2Activation"});
  // Has to come before the check on the next line, which needs the final value. When "present" is
  // not given, the default true stands and the other fields are accepted.
  if (Value.contains("present")) S.SuperIo.Present = Boolean(Value["present"], Field + ".present");
  RefuseSettingsOfAnAbsentDevice(Value, Field, S.SuperIo.Present, "Super I/O");
  if (Value.contains("device3Activation")) {
    S.SuperIo.Activation3 = Byte(Value["device3Activation"], Field + ".device3Activation",
                                 "the activation byte of logical device 3 (0x01 = active)");
  }
  if (Value.contains("device2Activation")) {
    // Both activation bytes are optional values. Leaving one out is therefore distinct from giving
    // 0, and the choice for that case stays with the code that builds the device.
    S.SuperIo.Activation2 = Byte(Value["device2Activation"], Field + ".device2Activation",
                                 "the activation byte of logical device 2 (0x01 = active)");
  }
}

// A text other than the two words falls through to CheckObject, which refuses it together with
// numbers and lists, so one message describes all accepted forms.
void Sideband(const json &Value, const std::string &Field, Scenario &S) {
  if (Value.is_string()) {
    const std::string T = Lower(Value.get<std::string>());
    if (T == "present" || T == "absent") {
      S.Sideband.Present = T == "present";
      return;
    }
  }
  CheckObject(Value, Field,
              "\"present\", \"absent\", or an object {\"bar\", \"decode\", \"enable\"}");
  CheckKeys(Value, Field, {"present", "bar", "decode", "enable"});
  if (Value.contains("present")) S.Sideband.Present = Boolean(Value["present"], Field + ".present");
  RefuseSettingsOfAnAbsentDevice(Value, Field, S.Sideband.Present, "sideband bridge");
  if (Value.contains("bar")) {
    // An explicit 0 is stored and means an unprogrammed BAR, while a missing field leaves the
    // optional empty. The decode and enable values below have no such distinction and simply
    // default to 0.
    S.Sideband.Bar = uint32_t(Unsigned(Value["bar"], Field + ".bar", 0xFFFFFFFF,
                                       "the bridge's BAR dword (0 = unprogrammed)"));
  }
  if (Value.contains("decode")) {
    S.Sideband.Decode = uint32_t(Unsigned(Value["decode"], Field + ".decode", 0xFFFFFFFF,
                                          "the decode register's value before the boot"));
  }
  if (Value.contains("enable")) {
    S.Sideband.Enable = uint32_t(Unsigned(Value["enable"], Field + ".enable", 0xFFFFFFFF,
                                          "the enable register's value before the boot"));
  }
}

// Takes the starting state by value and changes only the lines that are named, so the caller
// decides what the others inherit: a default state for the first setting, the previous state for a
// later change. Extra names further keys that the same object may hold, which the caller then
// reads itself.
sim::ModemLines Lines(const json &Value, const std::string &Field, sim::ModemLines Lines,
                      std::vector<std::string> Extra = {}) {
  std::vector<std::string> Known = {"cts", "dsr", "ri", "dcd"};
  Known.insert(Known.end(), Extra.begin(), Extra.end());
  CheckObject(Value, Field, "an object {\"cts\", \"dsr\", \"ri\", \"dcd\"} of true/false");
  CheckKeys(Value, Field, Known);
  if (Value.contains("cts")) Lines.cts = Boolean(Value["cts"], Field + ".cts");
  if (Value.contains("dsr")) Lines.dsr = Boolean(Value["dsr"], Field + ".dsr");
  if (Value.contains("ri")) Lines.ri = Boolean(Value["ri"], Field + ".ri");
  if (Value.contains("dcd")) Lines.dcd = Boolean(Value["dcd"], Field + ".dcd");
  return Lines;
}

// A null entry returns before anything is touched. That lets a scenario set up UART1 alone by
// writing [null, {...}].
void Uart(const json &Value, const std::string &Field, UartSetup &U) {
  if (Value.is_null()) return;
  if (Value.is_string() && Lower(Value.get<std::string>()) == "absent") {
    U.Present = false;
    return;
  }
  CheckObject(Value, Field,
              "null, \"absent\", or an object {\"present\", \"preprogram\", \"modemLines\", "
              "\"modemLinesLater\", \"stuck\", \"fifo64\", \"iirFifoBits\"}");
  CheckKeys(
      Value, Field,
      {"present", "preprogram", "modemLines", "modemLinesLater", "stuck", "fifo64", "iirFifoBits"});
  if (Value.contains("present")) U.Present = Boolean(Value["present"], Field + ".present");
  // Placed after "present" has been read and before the other fields, so a contradictory object is
  // refused before any of those fields reaches U.
  RefuseSettingsOfAnAbsentDevice(Value, Field, U.Present, "UART");
  if (Value.contains("preprogram")) {
    const json &P = Value["preprogram"];
    const std::string At = Field + ".preprogram";
    CheckObject(P, At, "an object {\"lcr\", \"divisor\", \"fcr\", \"mcr\"}");
    CheckKeys(P, At, {"lcr", "divisor", "fcr", "mcr"});
    // Registers that are not named take the defaults of UartPreprogram, so even an empty
    // "preprogram" object makes the UART count as programmed. Without the object U.Preprogram
    // stays empty.
    UartPreprogram Pre;
    if (P.contains("lcr")) Pre.Lcr = Byte(P["lcr"], At + ".lcr", "an LCR value");
    if (P.contains("divisor")) {
      Pre.Divisor = uint16_t(Unsigned(P["divisor"], At + ".divisor", 0xFFFF, "a baud divisor"));
    }
    if (P.contains("fcr")) Pre.Fcr = Byte(P["fcr"], At + ".fcr", "an FCR value");
    if (P.contains("mcr")) Pre.Mcr = Byte(P["mcr"], At + ".mcr", "an MCR value");
    U.Preprogram = Pre;
  }
  if (Value.contains("modemLines")) {
    U.Lines = Lines(Value["modemLines"], Field + ".modemLines", {});
  }
  if (Value.contains("modemLinesLater")) {
    const json &L = Value["modemLinesLater"];
    const std::string At = Field + ".modemLinesLater";
    const std::string Expected =
        "a list of {\"atUs\" or \"afterMsrReads\", \"cts\", \"dsr\", \"ri\", \"dcd\"}";
    if (!L.is_array()) throw ScenarioError(At, Expected, Shown(L));
    // The changes build on each other in list order. With the initial lines at {"cts": true}, a
    // first change of {"dsr": true} leaves both set, and a second of {"cts": false} leaves just
    // dsr. This needs U.Lines to have been read above.
    sim::ModemLines Current = U.Lines.value_or(sim::ModemLines{});
    bool AfterReadsGiven = false;
    for (size_t I = 0; I < L.size(); ++I) {
      const std::string Item = Index(At, I);
      ModemLinesChange Change;
      // The comparison is true when both keys are present and also when neither is. An element
      // that is not an object skips this test and is refused by CheckObject inside Lines, which
      // has the fitting message.
      if (L[I].is_object() && L[I].contains("atUs") == L[I].contains("afterMsrReads")) {
        throw ScenarioError(Item, "exactly one of \"atUs\" and \"afterMsrReads\"", Shown(L[I]));
      }
      Change.Lines = Lines(L[I], Item, Current, {"atUs", "afterMsrReads"});
      if (L[I].contains("atUs")) {
        Change.Kind = ModemLinesChange::When::AtTime;
        // Converted from microseconds to the nanoseconds that ModemLinesChange holds. The limit of
        // 1000000000 us keeps the product at 10^12, far inside 64 bits.
        Change.Value = 1000 * Unsigned(L[I]["atUs"], Item + ".atUs", 1000000000,
                                       "microseconds of simulated time since power-on");
      } else {
        // The UART model holds one pending change counted in MSR reads.
        if (AfterReadsGiven) {
          throw ScenarioError(Item + ".afterMsrReads",
                              "at most one change counted in MSR reads per UART (use \"atUs\" "
                              "for the others)",
                              "a second one");
        }
        AfterReadsGiven = true;
        Change.Kind = ModemLinesChange::When::AfterMsrReads;
        Change.Value = Unsigned(L[I]["afterMsrReads"], Item + ".afterMsrReads", 1000000000,
                                "MSR reads that still see the old lines");
      }
      Current = Change.Lines;
      U.Later.push_back(Change);
    }
  }
  if (Value.contains("stuck")) U.Stuck = Boolean(Value["stuck"], Field + ".stuck");
  if (Value.contains("fifo64")) U.Fifo64Capable = Boolean(Value["fifo64"], Field + ".fifo64");
  if (Value.contains("iirFifoBits")) {
    const uint8_t Bits = Byte(Value["iirFifoBits"], Field + ".iirFifoBits",
                              "IIR bits 7:6 (0x00, 0x40, 0x80 or 0xC0)");
    // Only the top two bits may be set. 0x80 passes, while 0x81 would touch bits that are not FIFO
    // status and is refused rather than masked.
    if ((Bits & 0x3F) != 0) {
      throw ScenarioError(Field + ".iirFifoBits", "IIR bits 7:6 (0x00, 0x40, 0x80 or 0xC0)",
                          Shown(Value["iirFifoBits"]));
    }
    U.IirFifoBits = Bits;
  }
}

void Uarts(const json &Value, const std::string &Field, Scenario &S) {
  // S.Uarts has two elements, so this limit is also what keeps the index in the loop below inside
  // the array. A shorter list leaves the remaining UARTs at their defaults.
  if (!Value.is_array() || Value.size() > 2) {
    throw ScenarioError(Field,
                        "a list of at most two UARTs: [UART0 at 0x3F8, UART1 at 0x2F8] (null "
                        "for one left as it is)",
                        Shown(Value));
  }
  for (size_t I = 0; I < Value.size(); ++I) {
    Uart(Value[I], Index(Field, I), S.Uarts[I]);
  }
}

std::pair<uint32_t, uint32_t> Window(const json &Value, const std::string &Field,
                                     const std::string &What) {
  if (!Value.is_array() || Value.size() != 2) {
    throw ScenarioError(Field, "[base, limit] of the " + What + " window in bytes", Shown(Value));
  }
  const uint32_t Base =
      uint32_t(Unsigned(Value[0], Index(Field, 0), 0xFFFFFFFF, "the window base"));
  const uint32_t Limit =
      uint32_t(Unsigned(Value[1], Index(Field, 1), 0xFFFFFFFF, "the window limit"));
  return {Base, Limit};
}

// A Command register before the boot: I/O, memory and bus master enable (bits 2:0).
uint16_t CommandBits(const json &Value, const std::string &Field) {
  return uint16_t(Unsigned(Value, Field, 0x7, "Command bits 2:0 (I/O, memory, bus master)"));
}

// Collects everything in a local description and stores it in S at the end. Only "kind" and the
// pairing of "uartBar" with "bars" depend on more than one value; the other fields are checked for
// their own range and left at their defaults when absent.
void PciUart(const json &Value, const std::string &Field, Scenario &S) {
  CheckObject(Value, Field,
              "an object {\"bridges\", \"bus\", \"device\", \"function\", \"bars\", "
              "\"uartBar\", \"pmcsrOffset\", \"powerState\", \"command\"}");
  CheckKeys(Value, Field,
            {"bridges", "bus", "device", "function", "bars", "uartBar", "pmcsrOffset", "powerState",
             "command"});
  PciUartDescription P;
  if (Value.contains("command")) P.Command = CommandBits(Value["command"], Field + ".command");
  if (Value.contains("bridges")) {
    const json &B = Value["bridges"];
    const std::string At = Field + ".bridges";
    if (!B.is_array()) throw ScenarioError(At, "a list of PCI-to-PCI bridges", Shown(B));
    for (size_t I = 0; I < B.size(); ++I) {
      const std::string Item = Index(At, I);
      CheckObject(B[I], Item, "a bridge object");
      CheckKeys(B[I], Item,
                {"bus", "device", "function", "secondary", "subordinate", "ioWindow",
                 "memoryWindow", "pmcsrOffset", "powerState", "command"});
      // Each bridge starts from fresh defaults, so nothing carries over from the one before it in
      // the list.
      BridgeSetup Bridge;
      if (B[I].contains("command")) {
        Bridge.Command = CommandBits(B[I]["command"], Item + ".command");
      }
      if (B[I].contains("bus")) Bridge.Bus = Byte(B[I]["bus"], Item + ".bus", "a bus number");
      if (B[I].contains("device")) {
        Bridge.Device = uint8_t(Unsigned(B[I]["device"], Item + ".device", 31, "a device number"));
      }
      if (B[I].contains("function")) {
        Bridge.Function =
            uint8_t(Unsigned(B[I]["function"], Item + ".function", 7, "a function number"));
      }
      if (B[I].contains("secondary")) {
        Bridge.Secondary = Byte(B[I]["secondary"], Item + ".secondary", "the secondary bus");
      }
      if (B[I].contains("subordinate")) {
        Bridge.Subordinate =
            Byte(B[I]["subordinate"], Item + ".subordinate", "the subordinate bus");
      }
      if (B[I].contains("ioWindow")) {
        Bridge.IoWindow = Window(B[I]["ioWindow"], Item + ".ioWindow", "I/O");
      }
      if (B[I].contains("memoryWindow")) {
        Bridge.MemoryWindow = Window(B[I]["memoryWindow"], Item + ".memoryWindow", "memory");
      }
      if (B[I].contains("pmcsrOffset")) {
        Bridge.PmcsrOffset = uint16_t(Unsigned(B[I]["pmcsrOffset"], Item + ".pmcsrOffset", 0xFE,
                                               "the PMCSR's configuration offset"));
      }
      if (B[I].contains("powerState")) {
        Bridge.PowerState =
            uint8_t(Unsigned(B[I]["powerState"], Item + ".powerState", 3, "a power state D0..D3"));
      }
      P.Bridges.push_back(Bridge);
    }
  }
  if (Value.contains("bus")) P.Bus = Byte(Value["bus"], Field + ".bus", "a bus number");
  if (Value.contains("device")) {
    P.Device = uint8_t(Unsigned(Value["device"], Field + ".device", 31, "a device number"));
  }
  if (Value.contains("function")) {
    P.Function = uint8_t(Unsigned(Value["function"], Field + ".function", 7, "a function number"));
  }
  if (Value.contains("bars")) {
    const json &B = Value["bars"];
    const std::string At = Field + ".bars";
    if (!B.is_array() || B.size() > 6) {
      throw ScenarioError(At, "a list of at most six {\"kind\", \"size\", \"address\"}", Shown(B));
    }
    // A given list replaces the default single 8-byte I/O BAR instead of adding to it. The index
    // in the list is the BAR number, so a "none" entry is the way to keep a gap before a later
    // BAR.
    P.Bars.clear();
    for (size_t I = 0; I < B.size(); ++I) {
      const std::string Item = Index(At, I);
      CheckObject(B[I], Item,
                  "an object {\"kind\": \"io\"|\"memory\"|\"none\", \"size\", \"address\"}");
      CheckKeys(B[I], Item, {"kind", "size", "address"});
      sim::BarSetup Bar;
      const std::string Kind =
          B[I].contains("kind")
              ? Lower(Text(B[I]["kind"], Item + ".kind", "\"io\", \"memory\" or \"none\""))
              : "io";
      // The kind also sets a usual size, 8 bytes for I/O and 0x1000 for memory, which "size" below
      // may override. The kind has to be settled first because the smallest allowed size depends
      // on it.
      if (Kind == "io") {
        Bar.kind = sim::BarKind::Io;
        Bar.size = 8;
      } else if (Kind == "memory") {
        Bar.kind = sim::BarKind::Memory32;
        Bar.size = 0x1000;
      } else if (Kind == "none") {
        Bar.kind = sim::BarKind::Unimplemented;
      } else {
        throw ScenarioError(Item + ".kind", "\"io\", \"memory\" or \"none\"", Shown(B[I]["kind"]));
      }
      if (B[I].contains("size")) {
        const uint64_t Size =
            Unsigned(B[I]["size"], Item + ".size", 0x80000000, "a power-of-two BAR size");
        // Size & (Size - 1) clears the lowest set bit, so the result is zero for a power of two
        // alone: 8 & 7 is 0, while 12 & 11 is 8 and gets refused. Zero would pass that test and is
        // excluded first. The minimum sizes follow from the low BAR bits that PCI reserves for
        // flags, two for I/O and four for memory.
        if (Size == 0 || (Size & (Size - 1)) != 0 ||
            Size < (Bar.kind == sim::BarKind::Io ? 4u : 16u)) {
          throw ScenarioError(Item + ".size",
                              "a power-of-two BAR size (at least 4 for I/O, 16 for memory)",
                              Shown(B[I]["size"]));
        }
        Bar.size = uint32_t(Size);
      }
      if (B[I].contains("address")) {
        Bar.address = uint32_t(Unsigned(B[I]["address"], Item + ".address", 0xFFFFFFFF,
                                        "the BAR's address bits before the boot (0 = none)"));
      }
      P.Bars.push_back(Bar);
    }
  }
  if (Value.contains("uartBar")) {
    P.UartBar = unsigned(
        Unsigned(Value["uartBar"], Field + ".uartBar", 5, "the BAR the 16550 registers decode at"));
  }
  // Runs whether or not "uartBar" was given, because the default index 0 can also be wrong once
  // "bars" is replaced: an empty list or a first entry of "none" ends here. The size test comes
  // first so that the element access stays in range.
  if (P.UartBar >= P.Bars.size() || P.Bars[P.UartBar].kind == sim::BarKind::Unimplemented) {
    throw ScenarioError(Field + ".uartBar", "the index of an implemented BAR in \"bars\"",
                        std::to_string(P.UartBar));
  }
  if (Value.contains("pmcsrOffset")) {
    P.PmcsrOffset = uint16_t(Unsigned(Value["pmcsrOffset"], Field + ".pmcsrOffset", 0xFE,
                                      "the PMCSR's configuration offset"));
  }
  if (Value.contains("powerState")) {
    P.PowerState =
        uint8_t(Unsigned(Value["powerState"], Field + ".powerState", 3, "a power state D0..D3"));
  }
  S.PciUart = P;
}

}  // namespace

// ---- Public ----

std::optional<EFI_STATUS> ParseStatus(const std::string &Given) {
  // Tries the warnings, then the errors, then a plain number. Each code is compared with two
  // spellings, the constant's name from the tables here and the text that fake::StatusName gives,
  // both without regard to letter case.
  const std::string Wanted = Lower(Given);
  for (size_t I = 0; I < sizeof(WARNING_CONSTANTS) / sizeof(WARNING_CONSTANTS[0]); ++I) {
    if (Wanted == Lower(WARNING_CONSTANTS[I]) || Wanted == Lower(fake::StatusName(I))) {
      return EFI_STATUS(I);
    }
  }
  for (size_t I = 0; I < sizeof(STATUS_CONSTANTS) / sizeof(STATUS_CONSTANTS[0]); ++I) {
    const EFI_STATUS Code = EncodeError(I + 1);
    // An entry without a constant is skipped in the first comparison, so a text cannot match the
    // placeholder. The code can still be reached by the name that fake::StatusName has for it.
    if ((STATUS_CONSTANTS[I][0] != '\0' && Wanted == Lower(STATUS_CONSTANTS[I])) ||
        Wanted == Lower(fake::StatusName(Code))) {
      return Code;
    }
  }
  // A number in text is taken as the whole status: "7" is the value 7 and not error code 7, which
  // is "0x8000000000000007". A text that is no number either gives nullopt, and the caller words
  // the error.
  return ParseUnsignedText(Given);
}

// The reverse of ParseStatus for the constants in the two tables. Whatever it returns can be read
// back by ParseStatus to the same value, which the canonical form depends on.
std::string StatusConstantName(EFI_STATUS Status) {
  if (Status < sizeof(WARNING_CONSTANTS) / sizeof(WARNING_CONSTANTS[0])) {
    return WARNING_CONSTANTS[Status];
  }
  if (EFI_ERROR(Status)) {
    // Removing the error bit leaves the code, and one less is its place in the table.
    // 0x8000000000000007 gives code 7 and entry 6, EFI_DEVICE_ERROR. Code 0 is excluded because
    // the subtraction below would wrap around.
    const uint64_t Code = Status & ~MAX_BIT;
    if (Code >= 1 && Code <= sizeof(STATUS_CONSTANTS) / sizeof(STATUS_CONSTANTS[0]) &&
        STATUS_CONSTANTS[Code - 1][0] != '\0') {
      return STATUS_CONSTANTS[Code - 1];
    }
  }
  char Text[32];
  // Reached for codes beyond the tables and for the nameless ones. Code 29 as an error comes out
  // as 0x800000000000001D, with its leading digits kept so that the error bit is visible.
  std::snprintf(Text, sizeof(Text), "0x%016llX", static_cast<unsigned long long>(Status));
  return Text;
}

// Compares without regard to letter case against the names the fake firmware uses for its
// services. CanonicalFailure later turns the found service back into that one spelling.
std::optional<fake::Service> ServiceByName(const std::string &Name) {
  for (fake::Service Which : ALL_SERVICES) {
    if (Lower(Name) == Lower(fake::ServiceName(Which))) {
      return Which;
    }
  }
  return std::nullopt;
}

// Accepts two notations that order their bytes differently. The dashed form is read as a GUID,
// whose first three groups are stored low byte first, while 32 plain digits are taken as they lie
// in memory. Removing the dashes from a GUID therefore names a different UUID.
std::optional<Bytes16> ParseUuid(const std::string &Given) {
  std::string Text = Given;
  if (Text.size() >= 2 && Text.front() == '{' && Text.back() == '}') {
    Text = Text.substr(1, Text.size() - 2);
  }
  // The digits are checked one by one first because stoull alone would accept a sign, leading
  // spaces or a valid beginning followed by other text. The longest group passed in has 12 digits,
  // so the conversion cannot overflow.
  auto Hex = [](const std::string &Digits) -> std::optional<uint64_t> {
    for (char C : Digits) {
      if (!std::isxdigit(static_cast<unsigned char>(C))) return std::nullopt;
    }
    return std::stoull(Digits, nullptr, 16);
  };
  Bytes16 Bytes{};
  if (Text.size() == 36 && Text[8] == '-' && Text[13] == '-' && Text[18] == '-' &&
      Text[23] == '-') {
    auto D1 = Hex(Text.substr(0, 8));
    auto D2 = Hex(Text.substr(9, 4));
    auto D3 = Hex(Text.substr(14, 4));
    auto D4 = Hex(Text.substr(19, 4));
    auto D5 = Hex(Text.substr(24, 12));
    if (!D1 || !D2 || !D3 || !D4 || !D5) return std::nullopt;
    for (int I = 0; I < 4; ++I) Bytes[I] = uint8_t(*D1 >> (8 * I));
    for (int I = 0; I < 2; ++I) Bytes[4 + I] = uint8_t(*D2 >> (8 * I));
    for (int I = 0; I < 2; ++I) Bytes[6 + I] = uint8_t(*D3 >> (8 * I));
    // From here on the bytes keep the order in which they are written. The last group starts with
    // a shift of 40, so A3B4C5D6E7F8 begins with A3 and ends with F8.
    Bytes[8] = uint8_t(*D4 >> 8);
    Bytes[9] = uint8_t(*D4);
    for (int I = 0; I < 6; ++I) Bytes[10 + I] = uint8_t(*D5 >> (8 * (5 - I)));
    return Bytes;
  }
  // Reached when the text does not have the dashes in the GUID places. Spaces and colons may
  // separate bytes; a dash left over counts as a character and then fails either the length test
  // or the digit test.
  std::string Digits;
  for (char C : Text) {
    if (C == ' ' || C == ':') continue;
    Digits += C;
  }
  if (Digits.size() != 32) return std::nullopt;
  for (size_t I = 0; I < 16; ++I) {
    auto B = Hex(Digits.substr(2 * I, 2));
    if (!B) return std::nullopt;
    Bytes[I] = uint8_t(*B);
  }
  return Bytes;
}

// B must point to at least 16 bytes. The first eight are printed in swapped order to undo the
// storage order, so ParseUuid followed by this function gives one capitalised spelling. The text
// needs 37 bytes with its terminator, and the buffer has 40.
std::string FormatUuid(const uint8_t *B) {
  char Text[40];
  std::snprintf(Text, sizeof(Text),
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", B[3], B[2],
                B[1], B[0], B[5], B[4], B[7], B[6], B[8], B[9], B[10], B[11], B[12], B[13], B[14],
                B[15]);
  return Text;
}

namespace {

constexpr const char *WORLD_NAMES[] = {"simulation", "firmware"};
// What the differential run compares, one name each (FirmwareChain/Qemu/differential.py).
constexpr const char *OBSERVATION_NAMES[] = {
    "com1.bytes",    "com2.bytes",     "ipmi.requests",  "variable.fate", "mask.settled",
    "mask.protocol", "com1.registers", "com2.registers", "start.status",  "breakpoints",
    "pci.path",      "pci.uart.bytes", "pci.cf8"};

// Compares exactly, so "Simulation" is refused, unlike the keywords elsewhere that are lowered
// first. The returned name can therefore be compared and stored without further treatment.
std::string WorldOf(const json &Value, const std::string &Field) {
  const std::string Name = Text(Value, Field, "\"simulation\" or \"firmware\"");
  for (const char *Known : WORLD_NAMES) {
    if (Name == Known) return Name;
  }
  throw ScenarioError(Field, "\"simulation\" or \"firmware\"", Shown(Value));
}

// Which worlds run the scenario, why one is left out, and what the comparison of the two must
// skip. The "firmware" object is the boot harness's part (FirmwareChain/Qemu/scenario_blob.py
// checks its fields), "platform" the platform image's (FirmwareChain/Qemu/platform_run.py); here
// each only has to be an object.
void Worlds(const json &Document, Scenario &S, bool RequireSimulation) {
  // Fills the world fields of S and checks how they fit together. When "worlds" is missing, the
  // default of the simulation alone stays, and no reason is asked for. The list is cleared first,
  // so what the scenario gives replaces that default.
  if (Document.contains("worlds")) {
    const json &W = Document["worlds"];
    if (!W.is_array() || W.empty() || W.size() > 2) {
      throw ScenarioError("worlds", "a list of one or two of \"simulation\", \"firmware\"",
                          Shown(W));
    }
    S.Worlds.clear();
    for (size_t Index = 0; Index < W.size(); ++Index) {
      const std::string At = "worlds[" + std::to_string(Index) + "]";
      std::string Name = WorldOf(W[Index], At);
      // Together with the size limit above, this leaves a list of one world or of both.
      if (std::find(S.Worlds.begin(), S.Worlds.end(), Name) != S.Worlds.end()) {
        throw ScenarioError(At, "each world once", Shown(W[Index]));
      }
      S.Worlds.push_back(std::move(Name));
    }
  }
  if (Document.contains("worldsReason")) {
    S.WorldsReason = Text(Document["worldsReason"], "worldsReason", "a string");
  }
  // The reason is demanded just when the scenario itself chose a single world. It has to be read
  // before this test, and it is also what the refusal at the end of this function shows.
  if (S.Worlds.size() == 1 && Document.contains("worlds") && S.WorldsReason.empty()) {
    throw ScenarioError("worldsReason", "why the scenario runs in one world only", "nothing");
  }
  if (Document.contains("knownLimits")) {
    const json &L = Document["knownLimits"];
    if (!L.is_array()) {
      throw ScenarioError("knownLimits", "a list of {\"observation\", \"world\", \"reason\"}",
                          Shown(L));
    }
    for (size_t Index = 0; Index < L.size(); ++Index) {
      const std::string At = "knownLimits[" + std::to_string(Index) + "]";
      CheckObject(L[Index], At, "an object {\"observation\", \"world\", \"reason\"}");
      CheckKeys(L[Index], At, {"observation", "world", "reason"});
      // All three parts are required and are checked before they are read, because operator[] on a
      // const object must not be used with a missing key.
      for (const char *Key : {"observation", "world", "reason"}) {
        if (!L[Index].contains(Key)) {
          throw ScenarioError(At + "." + Key, "a string", "nothing");
        }
      }
      KnownLimit Limit;
      Limit.Observation = Text(L[Index]["observation"], At + ".observation", "a string");
      // The observation has to be one of the names the comparison uses. A misspelled one would
      // otherwise skip nothing and leave the limit without effect.
      if (std::find_if(std::begin(OBSERVATION_NAMES), std::end(OBSERVATION_NAMES),
                       [&](const char *Known) { return Limit.Observation == Known; }) ==
          std::end(OBSERVATION_NAMES)) {
        std::string List;
        for (const char *Known : OBSERVATION_NAMES)
          List += (List.empty() ? "" : ", ") + std::string(Known);
        throw ScenarioError(At + ".observation", "one of " + List, Shown(L[Index]["observation"]));
      }
      Limit.World = WorldOf(L[Index]["world"], At + ".world");
      Limit.Reason = Text(L[Index]["reason"], At + ".reason", "a string");
      if (Limit.Reason.empty()) {
        throw ScenarioError(At + ".reason", "why the worlds differ", "\"\"");
      }
      S.KnownLimits.push_back(std::move(Limit));
    }
  }
  if (Document.contains("firmware")) {
    CheckObject(Document["firmware"], "firmware", "an object (the boot harness's part)");
  }
  if (Document.contains("platform")) {
    CheckObject(Document["platform"], "platform", "an object (the platform image's part)");
  }
  // Left for last, so mistakes in the fields above are reported first. The test can fail only
  // after an explicit list, since the default contains the simulation; "worlds" is therefore
  // certain to exist when the message shows it.
  if (RequireSimulation &&
      std::find(S.Worlds.begin(), S.Worlds.end(), "simulation") == S.Worlds.end()) {
    throw ScenarioError("worlds", "a scenario the simulation runs (\"simulation\" among them)",
                        Shown(Document["worlds"]) + " (" + ShownText(S.WorldsReason) + ")");
  }
}

}  // namespace

namespace {

// Every field checked; with RequireSimulation a scenario the simulation does not run is
// refused (a run), without it any worlds are taken (a reader of the shared folder).
Scenario ReadScenarioFields(const json &Document, const std::string &Source,
                            const std::string &NameIfUnset, const BoardValues *Base,
                            bool RequireSimulation) {
  // Starts from a default Scenario and lets each present field change its part, so an empty object
  // is a valid scenario. The first bad field ends the reading with a ScenarioError, and no partly
  // filled record leaves this function.
  CheckObject(Document, "scenario", "a JSON object");
  CheckKeys(Document, "scenario",
            {"name",
             "summary",
             "board",
             "settings",
             "systemTableRevision",
             "configurationTables",
             "hobs",
             "cmos",
             "variable",
             "variableWriteProtocol",
             "ipmi",
             "failures",
             "superIo",
             "sideband",
             "environmentMarker",
             "uarts",
             "pciUart",
             "debugger",
             "waitGuard",
             "worlds",
             "worldsReason",
             "knownLimits",
             "firmware",
             "platform"});
  Scenario S;
  S.Source = Source;
  S.Name = NameIfUnset;
  // Stored before "hobs" is read, so that a scenario which changes another property of the HOB
  // still has a UUID to send. The default of SystemUuidHob is all zero.
  S.Uuid.Value = DefaultSystemUuid();
  if (Document.contains("name")) S.Name = Text(Document["name"], "name", "a string");
  if (Document.contains("summary")) S.Summary = Text(Document["summary"], "summary", "a string");
  // Comes ahead of the platform fields, so in a run a scenario meant for the firmware world alone
  // is refused for that reason and not for some later field.
  Worlds(Document, S, RequireSimulation);
  if (Document.contains("board")) {
    const std::string Board = Text(Document["board"], "board",
                                   "a board name of Boards/ (lower-case letters, digits, '-')");
    if (!IsBoardName(Board)) {
      throw ScenarioError("board",
                          "a board name of Boards/ (lower-case letters, digits, '-', at most " +
                              std::to_string(MAX_BOARD_NAME) + ")",
                          ShownText(Board));
    }
    // Naming a board only records the name. Its values come in through Base, which the caller has
    // to load and pass along; this function opens no file.
    S.BoardNamed = Board;
  }
  // The board's values replace the build's as a whole and must be in place before the scenario's
  // own settings are applied below. That gives the order build, board, scenario, with the later
  // one winning for each setting.
  if (Base != nullptr) {
    S.Board = Base->Origin;
    S.Settings = Base->Settings;
    S.PciPath = Base->PciPath;
    S.ModuleBaseName = Base->ModuleBaseName;
    S.SettingsFrom = Base->From;
    // Keeps the origin of what the board itself gave in a second map, because Settings overwrites
    // SettingsFrom. Every name in Given must have an entry in From, or at() throws
    // std::out_of_range.
    for (const std::string &Name : Base->Given) S.BoardGave[Name] = Base->From.at(Name);
  }
  if (Document.contains("settings")) Settings(Document["settings"], "settings", S);
  if (Document.contains("systemTableRevision")) {
    S.SystemTableRevision =
        uint32_t(Unsigned(Document["systemTableRevision"], "systemTableRevision", 0xFFFFFFFF,
                          "the system table's Hdr.Revision (e.g. \"0x00020046\" for 2.70)"));
  }
  if (Document.contains("configurationTables")) {
    S.ConfigurationTables = Boolean(Document["configurationTables"], "configurationTables");
  }
  if (Document.contains("hobs")) Hobs(Document["hobs"], "hobs", S);
  if (Document.contains("cmos")) Cmos(Document["cmos"], "cmos", S);
  if (Document.contains("variable")) Variable(Document["variable"], "variable", S);
  if (Document.contains("variableWriteProtocol")) {
    VariableWrite(Document["variableWriteProtocol"], "variableWriteProtocol", S);
  }
  if (Document.contains("ipmi")) Ipmi(Document["ipmi"], "ipmi", S);
  if (Document.contains("failures")) Failures(Document["failures"], "failures", S);
  if (Document.contains("superIo")) SuperIo(Document["superIo"], "superIo", S);
  if (Document.contains("sideband")) Sideband(Document["sideband"], "sideband", S);
  if (Document.contains("environmentMarker")) {
    S.EnvironmentMarker = Byte(Document["environmentMarker"], "environmentMarker",
                               "the byte at 00:00.0 offset 0xFC (4 = strict FIFO handling)");
  }
  if (Document.contains("uarts")) Uarts(Document["uarts"], "uarts", S);
  if (Document.contains("pciUart")) PciUart(Document["pciUart"], "pciUart", S);
  if (Document.contains("debugger")) {
    const json &D = Document["debugger"];
    CheckObject(D, "debugger", "an object {\"deadLoopRelease\"}");
    CheckKeys(D, "debugger", {"deadLoopRelease"});
    if (D.contains("deadLoopRelease")) {
      S.DeadLoopRelease = Unsigned(D["deadLoopRelease"], "debugger.deadLoopRelease", 1000000000,
                                   "dead-loop passes before the debugger releases it (0 = never)");
    }
  }
  if (Document.contains("waitGuard")) {
    const json &W = Document["waitGuard"];
    CheckObject(W, "waitGuard", "an object {\"maxStuckReads\", \"maxStuckUs\"}");
    CheckKeys(W, "waitGuard", {"maxStuckReads", "maxStuckUs"});
    if (W.contains("maxStuckReads")) {
      S.WaitGuard.maxStuckReads = Unsigned(W["maxStuckReads"], "waitGuard.maxStuckReads", 100000000,
                                           "reads without progress before a stop");
      // Checked apart from the range, since Unsigned has an upper limit only. With 0 the guard
      // would have no read to allow before it stops a run.
      if (S.WaitGuard.maxStuckReads == 0) {
        throw ScenarioError("waitGuard.maxStuckReads", "at least 1", "0");
      }
    }
    if (W.contains("maxStuckUs")) {
      // Converted to nanoseconds. The limit of 3600000000 us is one hour of simulated time, and
      // the product, 3.6 * 10^12, fits easily.
      S.WaitGuard.maxStuckNs =
          1000 * Unsigned(W["maxStuckUs"], "waitGuard.maxStuckUs", 3600000000ULL,
                          "microseconds of simulated time without progress before a stop");
    }
  }
  if (S.Uuid.Duplicate && !S.Uuid.Present) {
    throw ScenarioError("hobs.systemUuid.duplicate", "a present system UUID HOB to duplicate",
                        "an absent one");
  }
  return S;
}

}  // namespace

// The entry point for a run, which requires the simulation among the scenario's worlds.
// ReadFolderScenario calls the same field reader without that demand, so both accept the same
// fields.
Scenario ScenarioFromJson(const json &Document, const std::string &Source,
                          const std::string &NameIfUnset, const BoardValues *Base) {
  return ReadScenarioFields(Document, Source, NameIfUnset, Base, true);
}

namespace {

// Bytes of one UTF-8 character starting at Text[At] that a terminal shows as itself, or 0 for
// a control character, a bidirectional override or a byte that does not start valid UTF-8.
size_t PrintableAt(std::string_view Text, size_t At) {
  // Reading past the end gives 0, which is not a continuation byte. A character cut off at the end
  // of the text is therefore treated as invalid, without a length check in each branch.
  const auto Byte = [&](size_t I) { return I < Text.size() ? uint8_t(Text[I]) : uint8_t(0); };
  const auto Continuation = [&](size_t I) { return (Byte(I) & 0xC0) == 0x80; };
  const uint8_t Lead = Byte(At);
  // Plain ASCII without the control characters and without 0x7F (delete). A line feed or an escape
  // character gets 0 here and is shown as \x0A or \x1B.
  if (Lead >= 0x20 && Lead < 0x7F) return 1;
  // Two-byte characters. The leads 0xC0 and 0xC1 are left out because they could only encode ASCII
  // in a longer form.
  if (Lead >= 0xC2 && Lead <= 0xDF && Continuation(At + 1)) {
    return Lead == 0xC2 && Byte(At + 1) < 0xA0 ? 0 : 2;  // U+0080..U+009F are C1 controls
  }
  if (Lead >= 0xE0 && Lead <= 0xEF && Continuation(At + 1) && Continuation(At + 2)) {
    const uint32_t Code = uint32_t(Lead & 0x0F) << 12 | uint32_t(Byte(At + 1) & 0x3F) << 6 |
                          uint32_t(Byte(At + 2) & 0x3F);
    if (Code < 0x800 || (Code >= 0xD800 && Code <= 0xDFFF)) return 0;  // overlong, surrogate
    // Bidirectional controls, which can make a terminal show text in another order than it is
    // stored. E2 80 AE, for example, decodes to 0x202E and is refused, so its three bytes appear
    // as \xE2\x80\xAE.
    if ((Code >= 0x202A && Code <= 0x202E) || (Code >= 0x2066 && Code <= 0x2069)) return 0;
    return 3;
  }
  if (Lead >= 0xF0 && Lead <= 0xF4 && Continuation(At + 1) && Continuation(At + 2) &&
      Continuation(At + 3)) {
    const uint32_t Code = uint32_t(Lead & 0x07) << 18 | uint32_t(Byte(At + 1) & 0x3F) << 12 |
                          uint32_t(Byte(At + 2) & 0x3F) << 6 | uint32_t(Byte(At + 3) & 0x3F);
    // The range test removes both overlong forms, below 0x10000, and values past the last code
    // point, which the lead 0xF4 could still express.
    return Code >= 0x10000 && Code <= 0x10FFFF ? 4 : 0;
  }
  return 0;
}

// Appends Text escaped for a terminal (with '"' and '\' escaped too when Quoted) while the
// result stays within Limit bytes; returns false when it had to stop early.
bool AppendEscaped(std::string &Out, std::string_view Text, size_t Limit, bool Quoted) {
  // Goes through the text one character at a time and treats each as a unit: it is appended whole,
  // escaped or not at all. So the result never ends inside a UTF-8 character or an escape. Limit
  // counts what Out held before the call as well.
  for (size_t At = 0; At < Text.size();) {
    std::string Piece;
    size_t Used = PrintableAt(Text, At);
    if (Used != 0) {
      Piece.assign(Text.substr(At, Used));
      if (Quoted && (Piece == "\"" || Piece == "\\")) Piece = "\\" + Piece;
    } else {
      char Escape[8];
      // One byte is escaped and skipped, not the whole sequence, so the next valid character after
      // a broken one is still recognised.
      std::snprintf(Escape, sizeof(Escape), "\\x%02X", unsigned(uint8_t(Text[At])));
      Piece = Escape;
      Used = 1;
    }
    // What has been appended so far stays in Out when the limit is hit. The caller learns from the
    // result that it must mark the cut.
    if (Out.size() + Piece.size() > Limit) return false;
    Out += Piece;
    At += Used;
  }
  return true;
}

// The limit covers the opening quote too, but not the dots and the closing quote added after a
// cut. Of a text of 40 letters, ShownText shows 39 and then three dots.
constexpr size_t SHOWN_BYTES = 40;

std::string Shortened(std::string Text, bool Complete) { return Complete ? Text : Text + "..."; }

// The place of a syntax error as people count it, and the text up to it. Position counts the
// characters the parser has read, the offending one included (one more at the end of input).
std::string SyntaxErrorPlace(const std::string &Text, size_t Position) {
  const size_t At = Position == 0 ? 0 : Position - 1;
  const std::string_view View(Text);
  if (At >= Text.size()) {
    // At the end of input there is no offending character to point at, so the last 24 bytes are
    // shown instead. Columns and excerpts count bytes, and a UTF-8 character cut at the start of
    // an excerpt shows as escapes.
    const size_t From = Text.size() > 24 ? Text.size() - 24 : 0;
    return "the end of the text" +
           (Text.empty() ? std::string() : " (after " + ShownText(View.substr(From)) + ")");
  }
  size_t Line = 1, LineStart = 0;
  for (size_t I = 0; I < At; ++I) {
    if (Text[I] == '\n') {
      ++Line;
      LineStart = I + 1;
    }
  }
  // The excerpt begins at most 24 bytes before the error and not before its line, so it stays on
  // one line. It ends with the offending character, hence the + 1 in the length.
  const size_t From = std::max(LineStart, At > 24 ? At - 24 : size_t(0));
  return "line " + std::to_string(Line) + ", column " + std::to_string(At - LineStart + 1) + " (" +
         ShownText(View.substr(From, At + 1 - From)) + ")";
}

// What went wrong, from the parser's message without its codes and its copy of the token
// (which is not escaped): "invalid literal", "unexpected end of input; expected ']'".
std::string SyntaxErrorReason(const std::string &Message) {
  // The library puts its own codes and position before the first " - " and the reason after it. A
  // message without that separator gets a general wording, so a change in the library's text costs
  // detail and nothing more.
  const size_t Dash = Message.find(" - ");
  if (Dash == std::string::npos) return "text that is not JSON";
  std::string Reason = Message.substr(Dash + 3);
  const size_t LastRead = Reason.find("; last read: '");
  if (LastRead != std::string::npos) {
    // Searches for the closing quote together with the words after it, since the token itself may
    // contain quotes. Skipping one character drops that quote, so "invalid literal; last read:
    // 'x'; expected ']'" becomes "invalid literal; expected ']'".
    const size_t Expected = Reason.find("'; expected ", LastRead);
    Reason = Reason.substr(0, LastRead) +
             (Expected == std::string::npos ? "" : Reason.substr(Expected + 1));
  }
  return TerminalText(Reason, 120);
}

// True for an optional minus followed by digits alone. "1.0" and "1e3" are not whole numbers in
// this sense and stay floats, while a lone "-" fails the length test.
bool WholeNumberToken(const std::string &Token) {
  const size_t Start = !Token.empty() && Token[0] == '-' ? 1 : 0;
  return Token.size() > Start && Token.find_first_not_of("0123456789", Start) == std::string::npos;
}

// Builds the document from the parser's events, refusing what a scenario never needs and a
// careless or hostile file may hold. Only the open containers are kept on a stack, so neither
// the nesting nor an error recurses.
class ScenarioReader final : public nlohmann::json_sax<json> {
 public:
  // Keeps a reference to the text for error messages, so the text must outlive the reader. A
  // reader serves for one document, as Take moves the result out.
  explicit ScenarioReader(const std::string &Text) : mText(Text) {}

  json Take() { return std::move(mRoot); }

  // Each handler either returns true or throws a ScenarioError. The parser is thus never told to
  // stop through a false result, and a finished parse means a complete document.
  bool null() override { return Put(nullptr); }
  bool boolean(bool Value) override { return Put(Value); }
  bool number_integer(number_integer_t Value) override { return Put(Value); }
  bool number_unsigned(number_unsigned_t Value) override { return Put(Value); }
  bool number_float(number_float_t Value, const string_t &Token) override {
    // A whole number arrives here when it has more digits than 64 bits hold.
    if (WholeNumberToken(Token)) TooLarge(Token);
    return Put(Value);
  }
  bool string(string_t &Value) override { return Put(std::move(Value)); }
  bool binary(binary_t &) override { return Put(nullptr); }  // JSON text has none
  bool start_object(std::size_t) override { return Open(json::object()); }
  bool start_array(std::size_t) override { return Open(json::array()); }
  // The value arrives in a later event, so the key is kept in the frame until then. It also
  // completes the path that NextPath reports for an error inside that value.
  bool key(string_t &Key) override {
    Frame &Object = mOpen.back();
    // The library's own document builder would let a later value replace an earlier one without
    // notice. Comment keys are exempt and may repeat, since nobody reads them.
    if (Object.Value->contains(Key) && !(Key.size() > 0 && Key[0] == '_')) {
      throw ScenarioError(Join(Object.Path, Key), "each field once in an object",
                          "a second " + ShownText(Key));
    }
    Object.Key = std::move(Key);
    return true;
  }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t Position, const std::string &Token,
                   const nlohmann::json::exception &Error) override {
    if (Error.id == 406) TooLarge(Token);  // a number past the range of a double
    throw ScenarioError(
        "", "valid JSON",
        SyntaxErrorReason(Error.what()) + " at " + SyntaxErrorPlace(mText, Position));
  }

 private:
  // One open list or object. The pointer refers into the document under mRoot and stays valid
  // because an outer container gains no member while an inner one is open: only the innermost
  // frame is added to, so an outer vector cannot move its elements.
  struct Frame {
    json *Value;
    std::string Path;
    std::string Key;  // of the next member, in an object
  };

  static std::string Join(const std::string &Path, const std::string &Key) {
    return Path.empty() ? Key : Path + "." + Key;
  }

  // The path of the value about to be stored. In a list the current size is the coming index, so
  // this must be asked before the value is placed. For an object it uses the key received last.
  std::string NextPath() const {
    if (mOpen.empty()) return "";
    const Frame &Parent = mOpen.back();
    if (Parent.Value->is_array()) {
      return Parent.Path + "[" + std::to_string(Parent.Value->size()) + "]";
    }
    return Join(Parent.Path, Parent.Key);
  }

  [[noreturn]] void TooLarge(const std::string &Token) const {
    throw ScenarioError(NextPath(), "a number that fits in 64 bits", ShownText(Token));
  }

  // Stores the value in the innermost open container and returns where it now lies, which Open
  // needs for its frame. With nothing open, the value is the document itself.
  json *Place(json Value) {
    if (mOpen.empty()) {
      mRoot = std::move(Value);
      return &mRoot;
    }
    Frame &Parent = mOpen.back();
    if (Parent.Value->is_array()) {
      Parent.Value->push_back(std::move(Value));
      return &Parent.Value->back();
    }
    json &Member = (*Parent.Value)[Parent.Key];
    Member = std::move(Value);
    return &Member;
  }

  template <typename Value>
  bool Put(Value &&Given) {
    Place(json(std::forward<Value>(Given)));
    return true;
  }

  // The depth is tested before anything is stored, and it counts the containers still open.
  // Besides keeping mOpen short, the limit bounds WithoutComments, which recurses over the
  // finished document.
  bool Open(json Empty) {
    if (mOpen.size() >= MAX_NESTING) {
      throw ScenarioError(
          NextPath(), "lists and objects nested at most " + std::to_string(MAX_NESTING) + " deep",
          "deeper nesting");
    }
    // Taken before Place runs. Once the new container is in its parent list, the size has grown
    // and the path would name the next index, for example "uarts[1]" instead of "uarts[0]".
    std::string Path = NextPath();
    mOpen.push_back({Place(std::move(Empty)), std::move(Path), ""});
    return true;
  }

  // The container is already in its place in the document, so closing it just makes its parent the
  // current one again.
  bool Close() {
    mOpen.pop_back();
    return true;
  }

  const std::string &mText;
  json mRoot;
  std::vector<Frame> mOpen;
};

}  // namespace

// Tries the full length first and shortens only if the text does not fit, so a text of exactly
// MaxBytes is shown whole. SIZE_MAX means escaping without a limit.
std::string TerminalText(std::string_view Text, size_t MaxBytes) {
  std::string Out;
  if (MaxBytes == SIZE_MAX) {
    AppendEscaped(Out, Text, SIZE_MAX, false);
    return Out;
  }
  // Leaves room for the three dots. With a limit of 10, twelve letters become seven letters and
  // the dots, ten bytes in all. The second pass is needed because the first may have used the
  // space the dots take.
  const size_t Room = MaxBytes > 3 ? MaxBytes - 3 : 0;
  std::string Head;
  if (AppendEscaped(Head, Text, MaxBytes, false)) return Head;
  Out.clear();
  AppendEscaped(Out, Text, Room, false);
  return Out + "...";
}

// For text from a scenario that goes into a message. Quotes and backslashes inside it are escaped,
// so the end of the quoted part stays clear. The closing quote follows the dots even when the text
// was cut.
std::string ShownText(std::string_view Text) {
  std::string Out = "\"";
  const bool Complete = AppendEscaped(Out, Text, SHOWN_BYTES, true);
  return Shortened(Out, Complete) + "\"";
}

// Writes the value as compact JSON, but only as much as a message can use, so a large list costs
// no more than a small one. A value that is a string goes to ShownText, which also closes the
// quote after a cut.
std::string ShownValue(const json &Value) {
  // Depth-first with an explicit stack; stops as soon as the text is long enough.
  struct Open {
    const json *Container;
    json::const_iterator Next;
    bool First;
  };
  if (Value.is_string()) return ShownText(Value.get_ref<const std::string &>());
  std::vector<Open> Stack;
  std::string Out;
  bool Complete = true;
  // Appends a scalar in full, or opens a container and leaves its members to the loop below.
  // Strings go through AppendEscaped and not dump(), which would pass bidirectional controls on
  // unchanged.
  const auto Visit = [&](const json &V) {
    if (V.is_object() || V.is_array()) {
      Out += V.is_object() ? '{' : '[';
      Stack.push_back({&V, V.cbegin(), true});
    } else if (V.is_string()) {
      Out += '"';
      Complete = AppendEscaped(Out, V.get_ref<const std::string &>(), SHOWN_BYTES, true);
      if (Complete) Out += '"';
    } else if (V.is_number_float()) {
      Out += json(V.get<double>()).dump();
    } else if (V.is_binary()) {
      Out += "(bytes)";
    } else {
      Out += V.dump();  // null, true, false, an integer: no nesting
    }
  };
  Visit(Value);
  // The length may reach the limit exactly and the loop still goes on, so that a value of exactly
  // 40 bytes can be closed and shown without dots. One byte more ends it.
  while (Complete && !Stack.empty() && Out.size() <= SHOWN_BYTES) {
    Open &Top = Stack.back();
    if (Top.Next == Top.Container->cend()) {
      Out += Top.Container->is_object() ? '}' : ']';
      Stack.pop_back();
      continue;
    }
    if (!Top.First) Out += ',';
    Top.First = false;
    if (Top.Container->is_object()) {
      Out += '"';
      // Keys come from the file just as values do and are escaped in the same way. If a key does
      // not fit, its value is not looked at.
      Complete = AppendEscaped(Out, Top.Next.key(), SHOWN_BYTES, true);
      if (!Complete) break;
      Out += "\":";
    }
    const json &Child = *Top.Next;
    ++Top.Next;
    Visit(Child);  // may grow the stack: Top is not used after this
  }
  // Any of the three conditions means that something was left out. Numbers and brackets are
  // appended without a limit, so the text can be longer than 40 bytes and is cut back here.
  if (!Complete || !Stack.empty() || Out.size() > SHOWN_BYTES) {
    // Cut on a character boundary.
    size_t Cut = std::min(Out.size(), SHOWN_BYTES);
    while (Cut > 0 && (uint8_t(Out[Cut]) & 0xC0) == 0x80) --Cut;
    return Out.substr(0, Cut) + "...";
  }
  return Out;
}

// Returns the whole document or throws; there is no partial result. The fields are not judged
// here, apart from the reader's limits on repeated keys, nesting and number size.
json ParseScenarioText(const std::string &Text) {
  ScenarioReader Reader(Text);
  json::sax_parse(Text, &Reader, json::input_format_t::json, /*strict=*/true,
                  /*ignore_comments=*/true);
  return Reader.Take();
}

// Reads and parses the file and puts its path in front of the field in each error. It does not
// look at the scenario's fields, so the firmware world's files can be read as well.
json ReadScenarioDocument(const std::string &Path) {
  namespace fs = std::filesystem;
  std::error_code Error;
  // Opening a directory or a pipe could fail in unclear ways or wait without end, so anything but
  // a regular file is refused first. The error_code overloads keep the library from throwing its
  // own exception.
  if (!fs::is_regular_file(Path, Error)) {
    throw ScenarioError(Path, "a readable scenario file (JSON)",
                        fs::exists(Path, Error) ? "not a regular file" : "no such file");
  }
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    throw ScenarioError(Path, "a readable scenario file (JSON)", "a file that cannot be opened");
  }
  // One byte more than allowed is requested. If it arrives the file is too large, and this is
  // known without asking for the size, which could change before the read.
  std::string Content(MAX_SCENARIO_BYTES + 1, '\0');
  File.read(Content.data(), std::streamsize(Content.size()));
  // Reaching the end of a shorter file sets the end and fail flags, which is the normal case here.
  // bad() reports real read errors alone, and gcount below tells how much arrived.
  if (File.bad()) {
    throw ScenarioError(Path, "a readable scenario file (JSON)", "a read error");
  }
  Content.resize(size_t(File.gcount()));
  if (Content.size() > MAX_SCENARIO_BYTES) {
    throw ScenarioError(
        Path, "a scenario file of at most " + std::to_string(MAX_SCENARIO_BYTES >> 20) + " MiB",
        "a larger file");
  }
  try {
    return ParseScenarioText(Content);
  } catch (const ScenarioError &Bad) {
    // A syntax error has no field, so the path stands alone. Otherwise the message names both, in
    // the form "file.json: uarts[0].stuck".
    throw ScenarioError(Bad.Field().empty() ? Path : Path + ": " + Bad.Field(), Bad.Expected(),
                        Bad.Got());
  }
}

// The file name without its extension is the scenario's name unless the document gives one, so
// "no-fifo.json" becomes "no-fifo".
Scenario LoadScenarioFile(const std::string &Path) {
  return ScenarioFromJson(ReadScenarioDocument(Path), Path,
                          std::filesystem::path(Path).stem().string());
}

// In the order of the table, each value in its own form. The module's base name and the PCI path
// are not numbers and are not included.
std::vector<SettingValue> NumericSettingValues(const MODULE_SETTINGS &S) {
  std::vector<SettingValue> Values;
  for (const SettingField &F : NumericSettings()) Values.push_back({F.Name, SettingText(S, F)});
  return Values;
}

// Tells a caller the width of each numeric setting and whether it is a Boolean, so that it can
// check a value before StoreNumericSetting. The temporary inside sizeof is not evaluated; only the
// member's type matters.
std::vector<NumericSettingSlot> NumericSettingSlots() {
  std::vector<NumericSettingSlot> Slots;
  for (const SettingField &F : NumericSettings()) {
    unsigned Bits = 0;
    std::visit([&](auto Member) { Bits = unsigned(8 * sizeof(MODULE_SETTINGS{}.*Member)); },
               F.Target);
    Slots.push_back({F.Name, Bits, F.As == SettingForm::Boolean});
  }
  return Slots;
}

// Converts to the member's width without a range check: 0x123 stored in a UINT8 member becomes
// 0x23. The caller has to check against the slot's width first. An unknown name is a mistake in
// the calling code and not in a scenario, hence logic_error; the two settings that are not numbers
// end there too.
void StoreNumericSetting(MODULE_SETTINGS &S, const std::string &Name, uint64_t Value) {
  for (const SettingField &F : NumericSettings()) {
    if (Name != F.Name) continue;
    std::visit(
        [&](auto Member) { S.*Member = std::remove_reference_t<decltype(S.*Member)>(Value); },
        F.Target);
    return;
  }
  throw std::logic_error("no numeric module setting " + Name);
}

// With no dot, slash or capital letter allowed, a valid name is a plain file stem, cannot express
// a path, and reads the same on file systems that ignore letter case.
bool IsBoardName(const std::string &Name) {
  if (Name.empty() || Name.size() > MAX_BOARD_NAME) return false;
  for (char C : Name) {
    if (!((C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-')) return false;
  }
  return true;
}

namespace {

// ---- The canonical form: each value in the one form every reader of the folder takes ----

using Rewrite = json (*)(const json &);

// Drops '_' keys at every depth and copies the rest. The values themselves, including texts that
// start with '_', are not changed.
json WithoutComments(const json &Value) {
  // Nesting is bounded by the reader (MAX_NESTING), so this recursion is too.
  if (Value.is_object()) {
    json Out = json::object();
    for (const auto &Item : Value.items()) {
      if (!Item.key().empty() && Item.key()[0] == '_') continue;
      Out[Item.key()] = WithoutComments(Item.value());
    }
    return Out;
  }
  if (Value.is_array()) {
    json Out = json::array();
    for (const json &Item : Value) Out.push_back(WithoutComments(Item));
    return Out;
  }
  return Value;
}

// The small rules below repeat the checking functions to convert a value that has already been
// accepted. They pass an empty field name because no error is expected, so they must not be
// applied to a document that was not checked first. Number turns "0x1F" and 31 into the same JSON
// integer.
json Number(const json &Value) { return Unsigned(Value, "", UINT64_MAX, "a number"); }
json Flag(const json &Value) { return Boolean(Value, ""); }
// A constant's name, "Device Error" and 0x8000000000000007 all become "EFI_DEVICE_ERROR", as the
// value is parsed and then named again.
json StatusValue(const json &Value) { return StatusConstantName(Status(Value, "")); }
json Guid(const json &Value) { return FormatUuid(Uuid(Value, "").data()); }
json Keyword(const json &Value) { return Lower(Value.get<std::string>()); }

// False for a value that is not text, so it can be asked about any value before the other forms
// are tried. The words must be given in lower case, because only the value is lowered.
bool IsWord(const json &Value, std::initializer_list<const char *> Words) {
  if (!Value.is_string()) return false;
  const std::string Given = Lower(Value.get<std::string>());
  for (const char *Word : Words) {
    if (Given == Word) return true;
  }
  return false;
}

// An object's fields, each by its rule (others as they are), comments dropped.
json Fields(const json &Object, std::initializer_list<std::pair<const char *, Rewrite>> Rules) {
  // Something that is not an object is passed through without its comments. This is what lets a
  // null UART keep its meaning of "leave as it is".
  if (!Object.is_object()) return WithoutComments(Object);
  json Out = json::object();
  for (const auto &Item : Object.items()) {
    if (!Item.key().empty() && Item.key()[0] == '_') continue;
    json Value = WithoutComments(Item.value());
    for (const auto &[Name, Rule] : Rules) {
      // A rule gets the original value, not the copy without comments, so a rule for a nested
      // object has to drop the comments itself. The rules here do so by calling Fields or Each
      // again.
      if (Item.key() == Name) Value = Rule(Item.value());
    }
    Out[Item.key()] = std::move(Value);
  }
  return Out;
}

// Applies one rule to each element and keeps the order, which carries meaning in the lists used
// here: bridges, BARs, failures and the changes of the modem lines.
json Each(const json &List, Rewrite Rule) {
  if (!List.is_array()) return WithoutComments(List);
  json Out = json::array();
  for (const json &Item : List) Out.push_back(Rule(Item));
  return Out;
}

// One rule for both the initial lines and a later change. A field that is absent simply finds no
// match, so the time fields do no harm for the initial lines.
json Lines(const json &Value) {
  return Fields(Value, {{"cts", Flag},
                        {"dsr", Flag},
                        {"ri", Flag},
                        {"dcd", Flag},
                        {"atUs", Number},
                        {"afterMsrReads", Number}});
}

// The tests follow the order used in Hobs: the word "absent" first, then a bare value, then the
// object. A Boolean "duplicate" stays a Boolean and is not expanded to the inverted UUID.
json CanonicalHobs(const json &Value) {
  return Fields(Value, {{"systemUuid",
                         [](const json &U) -> json {
                           if (IsWord(U, {"absent"})) return "absent";
                           if (U.is_string()) return Guid(U);
                           return Fields(U, {{"value", Guid},
                                             {"dataBytes", Number},
                                             {"duplicate", [](const json &D) -> json {
                                                return D.is_boolean() ? D : Guid(D);
                                              }}});
                         }},
                        {"debugMask", [](const json &M) -> json {
                           if (IsWord(M, {"absent"})) return "absent";
                           if (M.is_object()) {
                             return Fields(M, {{"value", Number}, {"dataBytes", Number}});
                           }
                           return Number(M);
                         }}});
}

// Rewrites the keys as well as the values, so "122" and "0x7A" both end as "0x7A". Cmos has
// refused invalid and repeated indexes before, so the dereference has a value and no entry
// overwrites another.
json CanonicalCmos(const json &Value) {
  json Out = json::object();
  for (const auto &Item : Value.items()) {
    if (!Item.key().empty() && Item.key()[0] == '_') continue;
    Out[Hex(*ParseUnsignedText(Item.key()), 2)] = Number(Item.value());
  }
  return Out;
}

json CanonicalVariable(const json &Value) {
  if (IsWord(Value, {"absent"})) return "absent";
  return Fields(Value, {{"size", Number}, {"fill", Number}, {"attributes", Number}});
}

// Maps each pair of synonyms to one word, "present" to "at-entry" and "absent" to "never". An
// object is not reduced to a word even if it says the same.
json CanonicalVariableWrite(const json &Value) {
  if (IsWord(Value, {"at-entry", "present"})) return "at-entry";
  if (IsWord(Value, {"never", "absent"})) return "never";
  return Fields(Value,
                {{"atEntry", Flag}, {"installLater", Number}, {"rewriteVariableBeforeEach", Flag}});
}

// A status given as text stays text here, in the constant's spelling; it is not turned into the
// object form with "status".
json CanonicalIpmi(const json &Value) {
  if (IsWord(Value, {"absent", "null-interface"})) return Keyword(Value);
  if (Value.is_object()) return Fields(Value, {{"status", StatusValue}});
  return StatusValue(Value);
}

// The service takes the spelling of the fake firmware's own name. ServiceByName has found it once
// already, when Failures checked the entry, so its result can be dereferenced.
json CanonicalFailure(const json &Value) {
  return Fields(Value, {{"service",
                         [](const json &Name) -> json {
                           return fake::ServiceName(*ServiceByName(Name.get<std::string>()));
                         }},
                        {"status", StatusValue},
                        {"skip", Number},
                        {"count", [](const json &Count) -> json {
                           // The explicit json type gives both branches of the conditional the
                           // same type.
                           return IsWord(Count, {"always"}) ? json("always") : Number(Count);
                         }}});
}

json CanonicalUart(const json &Value) {
  if (IsWord(Value, {"absent"})) return "absent";
  return Fields(
      Value, {{"present", Flag},
              {"preprogram",
               [](const json &P) -> json {
                 return Fields(
                     P, {{"lcr", Number}, {"divisor", Number}, {"fcr", Number}, {"mcr", Number}});
               }},
              {"modemLines", Lines},
              {"modemLinesLater", [](const json &L) -> json { return Each(L, Lines); }},
              {"stuck", Flag},
              {"fifo64", Flag},
              {"iirFifoBits", Number}});
}

// Serves both the Super I/O and the sideband bridge. The field names of the two do not clash, and
// CheckKeys has refused a field that belongs to the other device.
json CanonicalDevice(const json &Value) {
  if (IsWord(Value, {"absent", "present"})) return Keyword(Value);
  return Fields(Value, {{"present", Flag},
                        {"device3Activation", Number},
                        {"device2Activation", Number},
                        {"bar", Number},
                        {"decode", Number},
                        {"enable", Number}});
}

json CanonicalSettings(const json &Value) {
  json Out = json::object();
  for (const auto &Item : Value.items()) {
    const std::string &Name = Item.key();
    if (!Name.empty() && Name[0] == '_') continue;
    if (Name == "ModuleBaseName") {
      Out[Name] = Item.value();
    } else if (Name == "SerialPciDevicePath") {
      Out[Name] = Each(Item.value(), [](const json &E) -> json {
        return Fields(E,
                      {{"device", Number}, {"function", Number}, {"powerControlOffset", Number}});
      });
    } else {
      // The table decides between true/false and a number, so a Boolean setting given as 1 is
      // written as true, while a numeric setting of the same value stays 1.
      bool IsBoolean = false;
      for (const SettingField &F : NumericSettings()) {
        if (Name == F.Name) IsBoolean = F.As == SettingForm::Boolean;
      }
      Out[Name] = IsBoolean ? Flag(Item.value()) : Number(Item.value());
    }
  }
  return Out;
}

// Follows the nesting of the description: a rule for the list of bridges, within it one for each
// bridge, and within that one for the two numbers of a window. The same holds for the BARs.
json CanonicalPciUart(const json &Value) {
  return Fields(
      Value, {{"bridges",
               [](const json &B) -> json {
                 return Each(B, [](const json &One) -> json {
                   return Fields(
                       One,
                       {{"bus", Number},
                        {"device", Number},
                        {"function", Number},
                        {"secondary", Number},
                        {"subordinate", Number},
                        {"ioWindow", [](const json &W) -> json { return Each(W, Number); }},
                        {"memoryWindow", [](const json &W) -> json { return Each(W, Number); }},
                        {"pmcsrOffset", Number},
                        {"powerState", Number}});
                 });
               }},
              {"bus", Number},
              {"device", Number},
              {"function", Number},
              {"bars",
               [](const json &B) -> json {
                 return Each(B, [](const json &Bar) -> json {
                   return Fields(Bar, {{"kind", Keyword}, {"size", Number}, {"address", Number}});
                 });
               }},
              {"uartBar", Number},
              {"pmcsrOffset", Number},
              {"powerState", Number}});
}

// The document of a scenario already read in full: comments dropped, every value the
// simulation reads in one form (numbers as JSON integers, statuses by their constant's name
// or else as 0x and 16 hex digits, true/false, GUIDs as
// 8-4-4-4-12 in capitals, CMOS indexes as "0xNN", words in lower case), the name set, and
// the parts of other readers ("firmware", "platform") as the parser gave them.
json CanonicalScenario(const json &Document, const std::string &Name) {
  // The rules are looked up by top-level name, and a field without a rule is copied without its
  // comments. Defaults are not filled in: what the scenario leaves out is absent here too, except
  // for the name.
  json Out = Fields(Document,
                    {{"hobs", CanonicalHobs},
                     {"cmos", CanonicalCmos},
                     {"variable", CanonicalVariable},
                     {"variableWriteProtocol", CanonicalVariableWrite},
                     {"ipmi", CanonicalIpmi},
                     {"failures", [](const json &F) -> json { return Each(F, CanonicalFailure); }},
                     {"uarts", [](const json &U) -> json { return Each(U, CanonicalUart); }},
                     {"superIo", CanonicalDevice},
                     {"sideband", CanonicalDevice},
                     {"settings", CanonicalSettings},
                     {"pciUart", CanonicalPciUart},
                     {"systemTableRevision", Number},
                     {"configurationTables", Flag},
                     {"environmentMarker", Number},
                     {"debugger",
                      [](const json &D) -> json {
                        return Fields(D, {{"deadLoopRelease", Number}});
                      }},
                     {"waitGuard", [](const json &W) -> json {
                        return Fields(W, {{"maxStuckReads", Number}, {"maxStuckUs", Number}});
                      }}});
  // Set last, so it is there even if the document has none. A reader of the canonical form then
  // does not need to know the file's name.
  Out["name"] = Name;
  return Out;
}

}  // namespace

// Reports a bad scenario in Problem instead of throwing a ScenarioError, so one bad file does not
// stop a listing. An empty Problem means the other fields are valid; after a failure Canonical and
// Simulation keep their defaults, while Path and Name are set in either case.
FolderScenario ReadFolderScenario(const std::string &Path) {
  FolderScenario Entry;
  Entry.Path = Path;
  Entry.Name = std::filesystem::path(Path).stem().string();
  try {
    const json Document = ReadScenarioDocument(Path);
    // The inner block exists for the messages. Errors in the fields do not know the file and get
    // the path in front here, whereas those of ReadScenarioDocument already carry it and are taken
    // unchanged by the outer handler.
    try {
      // In a folder a scenario is found by its file name, so a different "name" inside would give
      // it two. A name that is not text is left to ReadScenarioFields, which has the message for
      // it.
      if (Document.is_object() && Document.contains("name") && Document["name"].is_string() &&
          Document["name"].get<std::string>() != Entry.Name) {
        throw ScenarioError("name", "the file's name " + ShownText(Entry.Name),
                            ShownValue(Document["name"]));
      }
      // No board values are passed and no world is required, so this checks the scenario's own
      // fields alone. A scenario for the firmware world passes and is marked by Simulation being
      // false.
      const Scenario Read = ReadScenarioFields(Document, Path, Entry.Name, nullptr, false);
      Entry.Summary = Read.Summary;
      Entry.Simulation =
          std::find(Read.Worlds.begin(), Read.Worlds.end(), "simulation") != Read.Worlds.end();
      // Built only after the fields have been read without an error, because the rewriting rules
      // count on checked values.
      Entry.Canonical = CanonicalScenario(Document, Read.Name);
    } catch (const ScenarioError &Bad) {
      Entry.Problem = TerminalText(Path, 120) + ": " + Bad.what();
    }
  } catch (const ScenarioError &Bad) {
    Entry.Problem = Bad.what();  // names the file already
  }
  return Entry;
}

// Looks at the files directly in the directory, without descending into it. Each one is read and
// checked in full, so the listing can show a summary or a problem for it.
std::vector<ScenarioListing> ListScenarios(const std::string &Directory) {
  namespace fs = std::filesystem;
  std::vector<ScenarioListing> Found;
  std::error_code Error;
  // Both the constructor and increment report through Error. A directory that is missing or cannot
  // be read gives an empty list, and a failure on the way ends the loop with what was found so
  // far.
  for (fs::directory_iterator It(Directory, Error), End; !Error && It != End; It.increment(Error)) {
    const fs::path &File = It->path();
    if (File.extension() != ".json") continue;
    const FolderScenario Entry = ReadFolderScenario(File.string());
    // A scenario of the shared folder that only the boot harness runs is not listed; one
    // that cannot be read is, with its problem, whichever world it names.
    if (Entry.Problem.empty() && !Entry.Simulation) continue;
    Found.push_back({Entry.Name, Entry.Summary, Entry.Path, Entry.Problem});
  }
  // Directory iteration has no defined order, so sorting by name makes the listing the same on
  // each system.
  std::sort(Found.begin(), Found.end(),
            [](const ScenarioListing &A, const ScenarioListing &B) { return A.Name < B.Name; });
  return Found;
}

}  // namespace qsim
