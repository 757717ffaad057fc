// Reading a scenario from JSON (nlohmann-json), with a message that names the field and the
// expected form for every bad input. The format is described in Tools/QuorvelSim/README.md.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "Tools/QuorvelSim/Scenario.h"

namespace qsim {

// Builds a scenario from a parsed document; unknown fields are errors. Source names the file
// for the report; the name defaults to NameIfUnset.
Scenario ScenarioFromJson(const nlohmann::json &Document, const std::string &Source,
                          const std::string &NameIfUnset);

// Reads and parses a file (a syntax error is reported as a ScenarioError naming the file, line
// and column). The name defaults to the file's stem.
nlohmann::json ReadScenarioDocument(const std::string &Path);
Scenario LoadScenarioFile(const std::string &Path);

// The example scenarios in a directory: file stem and summary, sorted by name.
struct ScenarioListing {
  std::string Name;
  std::string Summary;
  std::string Path;
};
std::vector<ScenarioListing> ListScenarios(const std::string &Directory);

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
