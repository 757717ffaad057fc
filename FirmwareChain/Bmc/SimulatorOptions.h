// bmc-simulator's command line, read strictly: a value that is not exactly of the expected form
// is refused with a message that names the option, the value and the form it wants, never read
// as some other number. The simulator turns a refusal into exit status 2.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FirmwareChain/Bmc/BmcCore.h"

namespace bmc {

extern const char SIMULATOR_USAGE[];

// The longest connect time-out taken, in seconds: a day.
constexpr double MAX_CONNECT_TIMEOUT_S = 86400;

struct SimulatorOptions {
  std::string socketPath;
  std::string tcpHost;
  std::string tcpPort;
  double connectTimeoutS = 10;
  Guid guid{};
  std::optional<Fault> fault;
  std::string logPath;
  std::string statePath;
  bool printState = false;
  std::string capturePath;
};

enum class OptionsOutcome { Run, Help, Refused };

// Args without the program name. On Refused, *Error holds the one-line reason.
OptionsOutcome ParseSimulatorOptions(const std::vector<std::string> &Args,
                                     SimulatorOptions *Options, std::string *Error);

// The readers behind it, each nullopt on anything but its exact form.
// A byte: decimal 0 to 255 without leading zeros, or 0x followed by one or two hex digits.
std::optional<uint8_t> ReadByte(const std::string &Text);
// Seconds: decimal digits with an optional fraction, 0 to MAX_CONNECT_TIMEOUT_S.
std::optional<double> ReadSeconds(const std::string &Text);
// A GUID written 8-4-4-4-12 in hex, in the byte order a BMC stores it (see FormatGuid).
std::optional<Guid> ReadGuid(const std::string &Text);

}  // namespace bmc
