// The chipset's sideband register bridge, function 00:1f.1, and the register space behind its
// BAR. Two of the 32-bit registers are modelled: the LPC I/O decode ranges and the decode
// enables that the bring-up opens before it touches the legacy UARTs.
//
// The offsets and the BAR restate the product's on purpose: this is an independent model of
// the chip, so a wrong number in the bring-up shows up as a failed test instead of agreeing
// with itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Simulation/SimulatedMachine/AddressMap.h"
#include "Simulation/SimulatedMachine/PciFunction.h"

namespace sim {

class Machine;

class Sideband {
 public:
  static constexpr PciLocation BRIDGE = {0, 0x1F, 1};
  static constexpr uint16_t BAR_OFFSET = 0x10;
  static constexpr uint64_t DECODE_OFFSET = 0xEF2770;
  static constexpr uint64_t ENABLE_OFFSET = 0xEF2774;
  static constexpr uint32_t DEFAULT_BAR = 0xFD000004;

  explicit Sideband(Machine &machine) : mMachine(machine) {}

  // Test face.
  uint32_t Decode() const { return mDecode; }
  uint32_t Enable() const { return mEnable; }
  void SetDecode(uint32_t value) { mDecode = value; }
  void SetEnable(uint32_t value) { mEnable = value; }
  // Rewrites the dword at 00:1f.1 offset 0x10 (re-creating the function if it was absent).
  void SetBar(uint32_t value);
  // Absent: 00:1f.1 is removed (reads all ones) and no sideband register answers.
  void SetAbsent(bool absent);
  bool Absent() const;
  // The current base (BAR & ~0xFF), or nullopt while the bridge is absent.
  std::optional<uint64_t> Base() const;

  // Adds the bridge function with this BAR.
  void BuildBridge(uint32_t bar);

  // Bus face: the two registers, by offset from DECODE_OFFSET; each answers accesses that stay
  // inside its own dword.
  uint32_t BusRead(uint64_t offset, unsigned width) const;
  void BusWrite(uint64_t offset, unsigned width, uint32_t value);
  std::string RegisterName(uint64_t offset) const;
  // The two registers at the base the bridge's BAR holds now.
  Region BusRegion();

 private:
  Machine &mMachine;
  uint32_t mDecode = 0;
  uint32_t mEnable = 0;
};

}  // namespace sim
