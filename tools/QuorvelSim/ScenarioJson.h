// Reading a scenario from JSON (nlohmann-json), with a message that names the field and the
// expected form for every bad input. The format is described in tools/QuorvelSim/README.md.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/QuorvelSim/Scenario.h"

namespace qsim {

// Builds a scenario from a parsed document; unknown fields are errors. Source names the file
// for the report; the name defaults to NameIfUnset. With a Base, the module settings start
// from the board's values and the scenario's settings go over them; without one, from the
// build's.
Scenario ScenarioFromJson(const nlohmann::json &Document, const std::string &Source,
                          const std::string &NameIfUnset, const BoardValues *Base = nullptr);

// The longest board name a scenario may give.
inline constexpr size_t MAX_BOARD_NAME = 64;

// Limits on what a scenario may be: its file size, and how deep lists and objects nest.
inline constexpr size_t MAX_SCENARIO_BYTES = 4u << 20;
inline constexpr size_t MAX_NESTING = 32;

// Parses JSON text (comments allowed) without trusting it: a key given twice in one object
// (other than a "_" comment), nesting deeper than MAX_NESTING, or a number that does not fit
// in 64 bits is refused like a syntax error, with a ScenarioError whose field is the path of
// the value ("" for a syntax error, whose Got carries the line, column and nearby text).
nlohmann::json ParseScenarioText(const std::string &Text);

// Reads and parses a file of at most MAX_SCENARIO_BYTES; every error is a ScenarioError naming
// the file (and the field, for a value the parser refuses). The name defaults to the stem.
nlohmann::json ReadScenarioDocument(const std::string &Path);
Scenario LoadScenarioFile(const std::string &Path);

// Every numeric module setting (all but ModuleBaseName and SerialPciDevicePath), in the
// record's order, with its value as the reports show it.
struct SettingValue {
  std::string Name;
  std::string Text;
};
std::vector<SettingValue> NumericSettingValues(const MODULE_SETTINGS &S);

// The same settings as fields of the record, for a reader of another form (the board loader):
// the width of each, whether it is a BOOLEAN, and a store of a value already checked to fit.
struct NumericSettingSlot {
  std::string Name;
  unsigned Bits = 0;
  bool Boolean = false;
};
std::vector<NumericSettingSlot> NumericSettingSlots();
void StoreNumericSetting(MODULE_SETTINGS &S, const std::string &Name, uint64_t Value);

// A board name as a scenario's "board" gives it: lower-case letters, digits and '-'.
bool IsBoardName(const std::string &Name);

// One file of a scenario folder as every reader of the folder takes it (quorvel-sim --list and
// --normalise, and through --normalise the firmware runners): read by the rules of
// ReadScenarioDocument, its "name" (when given) the file's stem, every field checked, any
// worlds. Canonical is the document in one form: comments dropped, numbers as JSON integers,
// statuses as their constant's name ("EFI_DEVICE_ERROR", else "0x" and 16 hex digits),
// booleans as true/false, GUIDs as 8-4-4-4-12, CMOS indexes as "0xNN", words in
// lower case, and the parts only other readers read ("firmware", "platform") as the parser gave
// them. A file that cannot be taken has the one-line message in Problem instead.
struct FolderScenario {
  std::string Name;
  std::string Path;
  std::string Summary;
  std::string Problem;
  bool Simulation = true;  // "simulation" among its worlds
  nlohmann::json Canonical;
};
FolderScenario ReadFolderScenario(const std::string &Path);

// The example scenarios in a directory: file stem and summary, sorted by name. A file that
// cannot be read or is not a valid scenario carries the message in Problem.
struct ScenarioListing {
  std::string Name;
  std::string Summary;
  std::string Path;
  std::string Problem;
};
std::vector<ScenarioListing> ListScenarios(const std::string &Directory);

// Text for a terminal: control characters (C0, DEL, C1), bidirectional overrides and bytes
// that are not UTF-8 become \xNN; at most MaxBytes bytes of the result, "..." marking a cut.
std::string TerminalText(std::string_view Text, size_t MaxBytes = SIZE_MAX);
// A value as a message shows it: JSON-like, escaped as above, at most about 40 characters.
// Built without recursion, so a value nested arbitrarily deep costs no more than a flat one.
std::string ShownValue(const nlohmann::json &Value);
std::string ShownText(std::string_view Text);  // "text", escaped and shortened the same way
// The digits of a number as text: decimal, or hexadecimal after 0x, '_' allowed between
// digits; nothing for anything else or a value above 64 bits.
std::optional<uint64_t> ParseUnsignedText(const std::string &Text);

// Value forms shared with the command line.
// "EFI_DEVICE_ERROR", "Device Error", "EFI_SUCCESS", or a number ("0x8000000000000007").
std::optional<EFI_STATUS> ParseStatus(const std::string &Text);
std::string StatusConstantName(EFI_STATUS Status);  // "EFI_DEVICE_ERROR", or hex
std::optional<fake::Service> ServiceByName(const std::string &Name);
// "8-4-4-4-12" (braces optional) in the firmware's byte order, or 32 hex digits in memory
// order (spaces and colons allowed between bytes).
std::optional<Bytes16> ParseUuid(const std::string &Text);
std::string FormatUuid(const uint8_t *Bytes);  // 8-4-4-4-12 of 16 bytes in memory order

}  // namespace qsim
