// The devices a test adds where the standard platform has none: one given by a read and a
// write hook, and plain RAM. Both decode before anything else at their addresses, so a test
// can also stand one in for a model.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Simulation/SimulatedMachine/AddressMap.h"

namespace sim {

using ReadHook = std::function<uint32_t(uint64_t offset, unsigned width)>;
using WriteHook = std::function<void(uint64_t offset, unsigned width, uint32_t value)>;

// Accesses that lie wholly inside [base, base + length) go to the hooks, by offset; a missing
// read hook reads 0, a missing write hook drops the write. The trace names the register by its
// offset ("+0x4").
Region HookRegion(std::string name, Space space, uint64_t base, uint64_t length, ReadHook read,
                  WriteHook write);
// Little-endian RAM of `size` bytes, all 0, named "RAM".
Region RamRegion(uint64_t base, uint64_t size);

}  // namespace sim
