// Readable views of the simulated machine's trace for the console tests.
#pragma once

#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "Simulation/SimulatedMachine/Machine.h"
#include "Simulation/TraceSteps.h"

namespace console_test {

using Kind = sim::Access::Kind;

using sim::IsIo;
using sim::Step;

inline bool IsConsolePortIo(const sim::Access &Access) {
  const uint64_t Port = Access.address;
  return IsIo(Access) &&
         ((Port & ~7ull) == 0x3F8 || (Port & ~7ull) == 0x2F8 || Port == 0x70 || Port == 0x71);
}

// Port I/O on the two console UARTs and the CMOS ports, in order.
inline std::vector<std::string> ConsolePortSteps(const sim::Machine &Machine) {
  std::vector<std::string> Steps;
  for (const sim::Access &Access : Machine.Trace()) {
    if (IsConsolePortIo(Access)) {
      Steps.push_back(Step(Access));
    }
  }
  return Steps;
}

// The writes among those, in order: what the UARTs and the CMOS index were told. The reads the
// driver makes to decide are left out; tests pin their effect through the writes and the
// devices' final state instead of their number.
inline std::vector<std::string> ConsolePortWrites(const sim::Machine &Machine) {
  std::vector<std::string> Steps;
  for (const sim::Access &Access : Machine.Trace()) {
    if (IsConsolePortIo(Access) && Access.IsWrite()) {
      Steps.push_back(Step(Access));
    }
  }
  return Steps;
}

// Console UART register accesses as "U0.IIR", "U1.THR", ..., with a run of identical reads
// (a polling loop) folded into one entry, so that a sequence can be compared whatever the
// number of polls.
inline std::vector<std::string> UartRegisterSteps(const sim::Machine &Machine) {
  static const char *const READ_NAMES[8] = {"RBR", "IER", "IIR", "LCR", "MCR", "LSR", "MSR", "SCR"};
  static const char *const WRITE_NAMES[8] = {"THR", "IER", "FCR", "LCR",
                                             "MCR", "LSR", "MSR", "SCR"};
  std::vector<std::string> Steps;
  for (const sim::Access &Access : Machine.Trace()) {
    const uint64_t Base = Access.address & ~7ull;
    if (!IsIo(Access) || (Base != 0x3F8 && Base != 0x2F8)) {
      continue;
    }
    const unsigned Index = unsigned(Access.address & 7);
    std::string Name = std::string(Base == 0x3F8 ? "U0." : "U1.") +
                       (Access.IsWrite() ? WRITE_NAMES[Index] : READ_NAMES[Index]);
    if (!Access.IsWrite() && !Steps.empty() && Steps.back() == Name) {
      continue;
    }
    Steps.push_back(Name);
  }
  return Steps;
}

inline size_t CountIo(const sim::Machine &Machine, Kind What, uint64_t Port) {
  size_t Count = 0;
  for (const sim::Access &Access : Machine.Trace()) {
    Count += (Access.kind == What && Access.address == Port) ? 1 : 0;
  }
  return Count;
}

}  // namespace console_test
