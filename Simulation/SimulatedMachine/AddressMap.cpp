// Decoding an access through the table of regions.
#include "Simulation/SimulatedMachine/AddressMap.h"

#include <algorithm>

#include "Simulation/SimulatedMachine/MachineInternal.h"
#include "Simulation/SimulatedMachine/UnclaimedAccesses.h"

namespace sim {
namespace {

// Port addresses are 16 bits: the lanes of an access at the top of the space wrap to port 0,
// as the address lines do.
uint64_t LaneAddress(Space space, uint64_t address, unsigned lane) {
  return space == Space::Io ? (address + lane) & 0xFFFF : address + lane;
}

}  // namespace

AddressMap::Handle AddressMap::Add(Region region) {
  // Entries are held by pointer so that a Region stays at the same address when later insertions
  // shift the vector.
  auto entry = std::make_unique<Entry>(Entry{mNextHandle++, std::move(region)});
  const DecodeOrder order = entry->region.order;
  // Inserting before the first entry of a higher rank keeps the table sorted and puts a new region
  // behind earlier ones of its own rank. Find relies on this order, because the first match wins.
  const auto after = std::find_if(mEntries.begin(), mEntries.end(), [order](const auto &other) {
    return other->region.order > order;
  });
  // The handle is copied out first, since entry is empty once it has been moved into the table.
  const Handle handle = entry->handle;
  mEntries.insert(after, std::move(entry));
  return handle;
}

void AddressMap::Remove(Handle handle) {
  mEntries.erase(std::remove_if(mEntries.begin(), mEntries.end(),
                                [handle](const auto &entry) { return entry->handle == handle; }),
                 mEntries.end());
}

const Region *AddressMap::Find(Space space, Lanes lanes, uint64_t address, unsigned width,
                               bool write, uint64_t *offset, std::string *lost) const {
  std::string missed;
  for (const auto &entry : mEntries) {
    const Region &region = entry->region;
    if (region.space != space || region.lanes != lanes) {
      continue;
    }
    const std::optional<uint64_t> base = region.locate ? region.locate() : region.base;
    // The address is compared with the base before subtracting, because the unsigned difference
    // would wrap for an address below it.
    if (!base || address < *base || address - *base >= region.length) {
      continue;
    }
    const uint64_t at = address - *base;
    // The default test needs the whole cycle inside the window: in a 2-byte region, a 2-byte
    // access at offset 1 ends at 3 and is refused. A refused cycle goes on to the next region.
    const bool accepted =
        region.accepts ? region.accepts(at, width, write) : at + width <= region.length;
    if (!accepted) {
      continue;
    }
    if (region.upstream) {
      // A blocked region does not end the search, since a later one may still take the cycle. Only
      // the first reason is kept, which belongs to the region that stands first in decode order.
      if (std::optional<std::string> why = region.upstream(address, width)) {
        if (missed.empty()) {
          missed = std::move(*why);
        }
        continue;
      }
    }
    *offset = at;
    return &region;
  }
  if (lost != nullptr) {
    *lost = std::move(missed);
  }
  return nullptr;
}

uint32_t AddressMap::Read(Space space, uint64_t address, unsigned width, Claim &claim) const {
  uint64_t offset = 0;
  std::string lost;
  if (const Region *region = Find(space, Lanes::Whole, address, width, false, &offset, &lost)) {
    BusCycle cycle{offset, width, {}, {}};
    // The callback must run before claim.reg is filled below, because it is what sets cycle.reg.
    const uint32_t value = region->read ? region->read(cycle) & AllOnes(width) : 0;
    claim.device = region->device;
    claim.reg = std::move(cycle.reg);
    claim.forwarded = cycle.forwarded;
    return value;
  }
  uint32_t value = 0;
  for (unsigned lane = 0; lane < width; ++lane) {
    // A lane that no region takes keeps this value, while a region without a read callback answers
    // 0.
    uint8_t byte = FLOATING_BUS_BYTE;
    const uint64_t at = LaneAddress(space, address, lane);
    std::string laneLost;
    if (const Region *region = Find(space, Lanes::ByteLanes, at, 1, false, &offset, &laneLost)) {
      BusCycle cycle{offset, 1, {}, {}};
      byte = region->read ? uint8_t(region->read(cycle)) : 0;
      // The first lane that is claimed names the whole access, and the dots show that it was split
      // into several cycles.
      if (claim.device.empty()) {
        claim.device = region->device;
        claim.reg = cycle.reg + (width > 1 ? "..." : "");
      }
    } else if (lost.empty()) {
      lost = std::move(laneLost);
    }
    // Lanes are little-endian: the byte from address + 2 lands in bits 16 to 23.
    value |= uint32_t(byte) << (8 * lane);
  }
  // This can be set even when another lane was claimed, so a claimed access may also carry a
  // reason for a lost lane.
  claim.lost = std::move(lost);
  return value;
}

void AddressMap::Write(Space space, uint64_t address, unsigned width, uint32_t value,
                       Claim &claim) const {
  uint64_t offset = 0;
  std::string lost;
  if (const Region *region = Find(space, Lanes::Whole, address, width, true, &offset, &lost)) {
    BusCycle cycle{offset, width, {}, {}};
    // A region without a write callback still claims the access, and the value is dropped.
    if (region->write) {
      region->write(cycle, value);
    }
    claim.device = region->device;
    claim.reg = std::move(cycle.reg);
    claim.forwarded = cycle.forwarded;
    return;
  }
  for (unsigned lane = 0; lane < width; ++lane) {
    const uint64_t at = LaneAddress(space, address, lane);
    std::string laneLost;
    if (const Region *region = Find(space, Lanes::ByteLanes, at, 1, true, &offset, &laneLost)) {
      BusCycle cycle{offset, 1, {}, {}};
      if (region->write) {
        // Writing 0x1234 as a word at port 0x70 sends 0x34 to 0x70 and then 0x12 to 0x71.
        region->write(cycle, uint8_t(value >> (8 * lane)));
      }
      if (claim.device.empty()) {
        claim.device = region->device;
        claim.reg = cycle.reg + (width > 1 ? "..." : "");
      }
    } else if (lost.empty()) {
      lost = std::move(laneLost);
    }
  }
  claim.lost = std::move(lost);
}

}  // namespace sim
