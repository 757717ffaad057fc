// PCI configuration mechanism #1: the address register at 0xCF8 (enable, bus, device,
// function, dword register) and the data window at 0xCFC..0xCFF, through which the CPU reaches
// the configuration spaces in the machine's table. A cycle to a function that is not there
// reads all ones, as the host bridge answers it. One that a bridge takes (its bus range holds
// the bus) but cannot pass on towards the bus, while that function sits below the bridge at
// another bus number, is lost on the way, and the trace says why.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Simulation/SimulatedMachine/AddressMap.h"

namespace sim {

class PciConfigMechanism {
 public:
  static constexpr uint16_t ADDRESS_PORT = 0xCF8;
  static constexpr uint16_t DATA_PORT = 0xCFC;
  static constexpr uint32_t ENABLE = 0x80000000;  // bit 31: data port accesses configuration

  // Why a type 1 cycle to a bus, device and function where no function answers was lost on
  // the way ("no bridge on bus 01 leads to bus 02"), or nullopt when nothing is there to miss.
  using BusRouting =
      std::function<std::optional<std::string>(uint8_t bus, uint8_t device, uint8_t function)>;

  PciConfigMechanism(const AddressMap &map, BusRouting unrouted)
      : mMap(map), mUnrouted(std::move(unrouted)) {}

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
  // The function the cycle reaches, or nullptr with `lost` saying why when a device or a bus
  // was missed on the way.
  const Region *Reach(const Target &target, unsigned width, bool write, uint64_t *offset,
                      std::string *lost) const;
  // "02:00.0+0x10", with " (absent)" when no function is there, or " (lost on the way to
  // 02:00.0: why)" when one is but the bridges in front of it did not pass the cycle on, or
  // " (lost on the way to bus 02: why)" when a bridge took it and no bridge leads on to the
  // function below it.
  static std::string Name(const Target &target, bool present, const std::string &lost);

  const AddressMap &mMap;
  BusRouting mUnrouted;
  uint32_t mAddress = 0;
};

}  // namespace sim
