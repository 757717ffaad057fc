// PCI configuration mechanism #1: the address register at 0xCF8 (enable, bus, device,
// function, dword register) and the data window at 0xCFC..0xCFF, through which the CPU reaches
// the configuration spaces in the machine's table. A cycle to a function that is not there
// reads all ones, as the host bridge answers it.
#pragma once

#include <cstdint>
#include <string>

#include "Simulation/SimulatedMachine/AddressMap.h"

namespace sim {

class PciConfigMechanism {
 public:
  static constexpr uint16_t ADDRESS_PORT = 0xCF8;
  static constexpr uint16_t DATA_PORT = 0xCFC;
  static constexpr uint32_t ENABLE = 0x80000000;  // bit 31: data port accesses configuration

  explicit PciConfigMechanism(const AddressMap &map) : mMap(map) {}

  // Test face: what 0xCF8 holds.
  uint32_t AddressLatch() const { return mAddress; }

  // Bus face. Only a dword access reaches the address register; narrower accesses to
  // 0xCF8..0xCFB are ordinary I/O cycles that the mechanism does not decode.
  Region AddressRegion();
  // The data window, while the address register's enable bit is set. Each access is passed on
  // as a configuration cycle of the same width.
  Region DataRegion();

 private:
  struct Target {
    uint8_t bus;
    uint8_t device;
    uint8_t function;
    uint16_t offset;
    uint64_t address;  // in the configuration space
  };
  Target Decode(uint64_t dataOffset) const;
  // "02:00.0+0x10", with " (absent)" when no function is there, or " (lost on the way to
  // 02:00.0: why)" when one is but the bridges in front of it did not pass the cycle on.
  static std::string Name(const Target &target, bool present, const std::string &lost);

  const AddressMap &mMap;
  uint32_t mAddress = 0;
};

}  // namespace sim
