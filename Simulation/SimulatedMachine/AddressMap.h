// The machine's one table of regions. Every device model answers the bus through a region: a
// window in one address space (I/O ports, memory, PCI configuration) with a read/write pair.
// The machine decodes each CPU access by looking it up here, so a new device is one
// registration and nothing in the CPU face changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Simulation/SimulatedMachine/Access.h"

namespace sim {

enum class Space {
  Io,
  Mmio,
  // Configuration space, addressed as the trace writes it: bus<<20 | dev<<15 | fn<<12 | reg.
  PciConfig,
};

// How a region takes an access wider than a byte. A Whole region decodes it as one cycle.
// ByteLanes is an ISA-style byte-wide device: the bus splits a wider access into one cycle per
// byte lane and decodes each alone, after every Whole region had its chance at the access.
enum class Lanes { Whole, ByteLanes };

// Which region answers where two overlap: a device a test adds stands in front of whatever is
// at its addresses; then the chipset's own decoders; then the serial ports (fixed or behind a
// BAR); then the legacy byte devices. Regions of one rank answer in the order they were added.
enum class DecodeOrder { TestDevice, Chipset, Serial, Legacy };

// One cycle as a region sees it.
struct BusCycle {
  uint64_t offset = 0;  // from the region's base
  unsigned width = 1;   // bytes
  std::string reg;      // set by the region: the register the cycle reaches, named before it acts
  // Set by a bridge that passed the cycle on in another space (the PCI data port starts a
  // configuration cycle); the trace records that cycle right after this one.
  struct Forwarded {
    Access::Kind kind;
    uint64_t address;
    std::string lost;  // as Claim::lost, for the cycle passed on
  };
  std::optional<Forwarded> forwarded;
};

struct Region {
  Region() = default;
  Region(std::string device, Space space, DecodeOrder order, uint64_t base, uint64_t length,
         Lanes lanes = Lanes::Whole)
      : device(std::move(device)),
        space(space),
        lanes(lanes),
        order(order),
        base(base),
        length(length) {}

  std::string device;  // the name the trace gives the claiming model
  Space space = Space::Io;
  Lanes lanes = Lanes::Whole;
  DecodeOrder order = DecodeOrder::Chipset;
  uint64_t base = 0;
  uint64_t length = 0;
  // For a window that moves or vanishes (a BAR, a bridge that can be taken away): where the
  // base is now, or nullopt while nothing answers. Takes the place of `base` when given.
  std::function<std::optional<uint64_t>()> locate;
  // Which cycles that start inside the window the device decodes. Without one: those that lie
  // wholly inside it.
  std::function<bool(uint64_t offset, unsigned width, bool write)> accepts;
  // For a device behind PCI-to-PCI bridges: why the bridges between the CPU and the device
  // do not pass this cycle (address in the region's space) on ("on the way to PCIUART: ..."),
  // or nullopt while they do. The rule is PciBridge.h's. Without one, nothing stands between.
  std::function<std::optional<std::string>(uint64_t address, unsigned width)> upstream;
  std::function<uint32_t(BusCycle &cycle)> read;               // none: reads 0
  std::function<void(BusCycle &cycle, uint32_t value)> write;  // none: writes are lost
};

// What decoded an access: the model and register, as the trace names them.
struct Claim {
  std::string device;  // "" when nothing claimed the access
  std::string reg;
  std::optional<BusCycle::Forwarded> forwarded;
  // Set when a device would have taken the access (or one of its byte lanes) but a bridge in
  // front of it did not pass it on: the device and why ("on the way to PCIUART: bridge
  // 00:1c.0 I/O decode is off"). Such an access is lost like an unclaimed one: a read floats
  // to all ones, a write goes nowhere.
  std::string lost;
};

class AddressMap {
 public:
  using Handle = uint64_t;

  Handle Add(Region region);
  void Remove(Handle handle);

  // The region of this decoding mode that takes the cycle, and the offset into it. A region
  // whose bridges do not pass the cycle on does not take it; when no other region does, `lost`
  // (if given) says which device missed it and why.
  const Region *Find(Space space, Lanes lanes, uint64_t address, unsigned width, bool write,
                     uint64_t *offset, std::string *lost = nullptr) const;

  // One access: the Whole region that takes it, else one cycle per byte lane. Lanes that
  // nothing decodes float to all ones. The value read is trimmed to the width.
  uint32_t Read(Space space, uint64_t address, unsigned width, Claim &claim) const;
  void Write(Space space, uint64_t address, unsigned width, uint32_t value, Claim &claim) const;

 private:
  struct Entry {
    Handle handle;
    Region region;
  };

  std::vector<std::unique_ptr<Entry>> mEntries;  // by DecodeOrder, then in order added
  Handle mNextHandle = 1;
};

}  // namespace sim
