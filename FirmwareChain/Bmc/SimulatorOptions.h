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
//
// A number (a completion code, a NetFn, a command) is written
//   decimal  0, or a digit 1-9 followed by digits                      193
//   hex      0x or 0X followed by hex digits, in either case            0xC1, 0Xc1, 0x0C
// with '_' allowed only between two digits of the number (1_93, 0xC_1; not 0x_C1, 0xC1_,
// 0xC__1), and nothing else: no sign, no spaces, no suffix. A decimal number with a leading
// zero (010, 00, 0_1) is refused as ambiguous (octal to some readers, decimal to others);
// hex may have leading zeros. The value must lie in the option's range; its digits may be as
// many as the text holds (0x00C1 is 0xC1).
enum class NumberRefusal { None, Form, Separator, LeadingZero, Range };
// The value, 0 to Max; nullopt with *Refusal saying why on anything else.
std::optional<uint64_t> ReadNumber(const std::string &Text, uint64_t Max,
                                   NumberRefusal *Refusal = nullptr);
// A byte: a number as above, 0 to 255.
std::optional<uint8_t> ReadByte(const std::string &Text);
// Seconds: decimal digits with an optional fraction, 0 to MAX_CONNECT_TIMEOUT_S.
std::optional<double> ReadSeconds(const std::string &Text);
// A GUID written 8-4-4-4-12 in hex, in the byte order a BMC stores it (see FormatGuid).
std::optional<Guid> ReadGuid(const std::string &Text);

}  // namespace bmc
