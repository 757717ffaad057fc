// Devices given by hooks, and RAM.
#include "Simulation/SimulatedMachine/HookDevice.h"

#include <memory>
#include <vector>

#include "Simulation/SimulatedMachine/MachineInternal.h"

namespace sim {

// Turns a pair of callbacks into an address-map region, and builds RAM on the same adapter. On
// each access the region first names the register in the cycle by its offset, then calls the hook
// if one was given, so the trace gets a name even when the hook is empty.
Region HookRegion(std::string name, Space space, uint64_t base, uint64_t length, ReadHook read,
                  WriteHook write) {
  Region region(std::move(name), space, DecodeOrder::TestDevice, base, length);
  region.read = [read = std::move(read)](BusCycle &cycle) -> uint32_t {
    cycle.reg = "+" + Hex(cycle.offset);
    return read ? read(cycle.offset, cycle.width) : 0;
  };
  region.write = [write = std::move(write)](BusCycle &cycle, uint32_t value) {
    cycle.reg = "+" + Hex(cycle.offset);
    if (write) {
      write(cycle.offset, cycle.width, value);
    }
  };
  return region;
}

Region RamRegion(uint64_t base, uint64_t size) {
  // Both closures share this buffer, so a write is seen by later reads; it lives until the last
  // copy of either closure is gone.
  auto bytes = std::make_shared<std::vector<uint8_t>>(size_t(size), 0);
  return HookRegion(
      "RAM", Space::Mmio, base, size,
      [bytes](uint64_t offset, unsigned width) {
        uint32_t value = 0;
        // Bytes 0x34, 0x12 read with width 2 give 0x1234.
        for (unsigned i = 0; i < width; ++i) {
          value |= uint32_t((*bytes)[size_t(offset + i)]) << (8 * i);
        }
        return value;
      },
      [bytes](uint64_t offset, unsigned width, uint32_t value) {
        for (unsigned i = 0; i < width; ++i) {
          (*bytes)[size_t(offset + i)] = uint8_t(value >> (8 * i));
        }
      });
}

}  // namespace sim
