// The machine: registers the standard platform's models in the address map once, decodes each
// CPU access through it, records it, moves simulated time, and hands polls to the wait guard.
#include "Simulation/SimulatedMachine/Machine.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "Simulation/SimulatedMachine/HostBridge.h"
#include "Simulation/SimulatedMachine/LpcBridge.h"
#include "Simulation/SimulatedMachine/MachineInternal.h"
#include "Simulation/SimulatedMachine/PciBridge.h"

namespace sim {
namespace {

// Carries a port or memory access from the CPU face to a device model and back. An access is
// checked for width, waiting PCI functions are placed, the clock moves, the address map picks the
// model that answers, and the result is recorded. Recording feeds the observer, the event sink,
// the unclaimed list and the trace. UART slots and PCI functions live on the heap because their
// map regions hold references to them, so a region has to leave the map before its function is
// destroyed. PCI placement is worked out again as bus numbers change, which is why lookups route
// through the bridges instead of relying on a stored position.
constexpr uint16_t UART0_BASE = 0x3F8;
constexpr uint16_t UART1_BASE = 0x2F8;
constexpr uint16_t GENERIC_BRIDGE_DEVICE_ID = 0x0B00;
constexpr uint16_t GENERIC_ENDPOINT_DEVICE_ID = 0x0C00;

// Not owned: ScopedMachine sets it and puts the earlier value back.
Machine *gCurrentMachine = nullptr;
// One observer serves all machines, so its callbacks are handed the machine concerned.
AccessObserver *gAccessObserver = nullptr;

// Runs before the clock moves or anything is recorded, so a width such as 3 or 8 throws and leaves
// no entry in the trace.
void CheckWidth(unsigned width) {
  if (width != 1 && width != 2 && width != 4) {
    throw std::logic_error("bus access of width " + std::to_string(width));
  }
}

// How the trace names a cycle the bridges did not pass on to the device.
std::optional<std::string> OnTheWayTo(const std::string &device, std::optional<std::string> why) {
  // No reason means the bridges let the cycle through, and the empty result is passed on as such.
  if (!why) {
    return std::nullopt;
  }
  return "on the way to " + device + ": " + *why;
}

}  // namespace

// A UART and where the machine placed it: at a fixed base, or behind a PCI function's BAR.
struct Machine::UartSlot {
  std::unique_ptr<Uart16550> uart;
  // A removed slot stays in the list, because erasing it would shift the indexes of the UARTs
  // after it.
  bool removed = false;
  uint32_t stride = 1;
  // When set, this window wins and the PCI fields below are not consulted.
  std::optional<UartWindow> fixed;
  const PciFunction *pci = nullptr;  // the function whose BAR places it, when not fixed
  unsigned bar = 0;
  // One handle for a fixed UART, two for a PCI one (I/O and memory), none after removal.
  std::vector<AddressMap::Handle> regions;
};

// UART0 and UART1 must be added before any other UART, since their position in the list is the
// index 0 and 1 that tests use.
Machine::Machine()
    : mPciMechanism(
          mMap,
          [this](uint8_t bus, uint8_t device, uint8_t function) -> std::optional<std::string> {
            // Lost at a bridge that took the cycle (its range holds the bus) and
            // found no way on, while the function it names sits below that bridge
            // at another bus number; otherwise there is simply nothing there.
            PciRoute route = RouteToBus(PciFunctions(), bus);
            // With no bridge crossed there is no bridge to blame, so the access counts as finding
            // nothing.
            if (route.reached || route.crossed.empty()) {
              return std::nullopt;
            }
            // The last bridge crossed is the one where the cycle got stuck.
            const PciFunction *stopped = route.crossed.back();
            for (const PciFunction *candidate : PciFunctions()) {
              // The bus number is left out of this comparison on purpose: the function sought is
              // one whose current bus differs from the one asked for.
              if (candidate->Device() != device || candidate->Function() != function) {
                continue;
              }
              // Walks the whole chain upwards, so a function several bridges below the stopping
              // one is also found.
              for (const PciFunction *up = candidate->UpstreamBridge(); up != nullptr;
                   up = up->UpstreamBridge()) {
                if (up == stopped) {
                  return std::move(route.why);
                }
              }
            }
            return std::nullopt;
          }),
      mSideband(*this) {
  AddUart("UART0", UART0_BASE);
  AddUart("UART1", UART1_BASE);
  mMap.Add(mCmos.BusRegion());
  mMap.Add(mPciMechanism.AddressRegion());
  mMap.Add(mPciMechanism.DataRegion());
  mMap.Add(mSideband.BusRegion());
  mMap.Add(mSuperIo.BusRegion());
  mMap.Add(mPortE8.BusRegion());
  mMap.Add(mFwCfg.BusRegion());

  HostBridge::Shape(AddPciFunction(HostBridge::LOCATION));
  LpcBridge::Shape(AddPciFunction(LpcBridge::LOCATION));
  mSideband.BuildBridge(Sideband::DEFAULT_BAR);
}

// The observer hears of the end while the machine's members still exist, as they are destroyed
// only after this body.
Machine::~Machine() {
  if (gAccessObserver != nullptr) {
    gAccessObserver->OnMachineDestroyed(*this);
  }
}

// ---- UARTs ----

Machine::UartSlot &Machine::Slot(int index) const {
  // The sign is tested first, because a negative index cast to size_t would become a huge number.
  if (index < 0 || size_t(index) >= mUarts.size()) {
    throw std::logic_error("no UART with index " + std::to_string(index));
  }
  return *mUarts[size_t(index)];
}

// Throws for a removed UART although its object still exists in the slot; HasUart asks the same
// question without throwing.
Uart16550 &Machine::Uart(int index) {
  UartSlot &slot = Slot(index);
  if (slot.removed) {
    throw std::logic_error("UART " + std::to_string(index) + " was removed");
  }
  return *slot.uart;
}

// Removed UARTs are skipped, so a name can be used again. If two present UARTs share a name, the
// one added first is returned.
Uart16550 &Machine::Uart(const std::string &name) {
  for (const auto &slot : mUarts) {
    if (!slot->removed && slot->uart->Name() == name) {
      return *slot->uart;
    }
  }
  throw std::logic_error("no UART named " + name);
}

// The slot is allocated separately, so the returned reference stays good when the list grows; the
// regions of a PCI UART capture it. A stride of 0 is taken as 1.
Machine::UartSlot &Machine::NewUartSlot(std::string name, uint32_t stride) {
  auto slot = std::make_unique<UartSlot>();
  slot->uart = std::make_unique<Uart16550>(*this, std::move(name));
  slot->stride = stride == 0 ? 1 : stride;
  mUarts.push_back(std::move(slot));
  return *mUarts.back();
}

Uart16550 &Machine::AddUart(std::string name, uint64_t base, bool mmio, uint32_t stride) {
  UartSlot &slot = NewUartSlot(std::move(name), stride);
  slot.fixed = UartWindow{mmio ? Space::Mmio : Space::Io, base};
  Region region = slot.uart->BusRegion(slot.fixed->space, slot.stride);
  // The base is filled in here, before the region goes into the map. A PCI UART gives a locate
  // function instead, because its base can change.
  region.base = base;
  slot.regions.push_back(mMap.Add(std::move(region)));
  return *slot.uart;
}

Uart16550 &Machine::AddPciUart(uint8_t bus, uint8_t device, uint8_t function,
                               const PciUartSetup &setup) {
  // Checked before anything is added, so a rejected setup leaves the machine as it was.
  if (setup.bars.size() > PciFunction::BAR_COUNT || setup.uartBar >= PciFunction::BAR_COUNT) {
    throw std::logic_error("a PCI UART has at most six BARs");
  }
  PciFunction &endpoint = AddPciEndpoint(bus, device, function);
  ShapePciUart(endpoint, setup);
  UartSlot &slot = NewUartSlot(setup.name, setup.stride);
  slot.pci = &endpoint;
  slot.bar = setup.uartBar;
  // The BAR decides at each access whether the registers answer in I/O or in memory space.
  for (const Space space : {Space::Io, Space::Mmio}) {
    Region region = slot.uart->BusRegion(space, slot.stride);
    // A window lies in one space, so at most one of the two regions has a base at a time. With the
    // BAR at I/O 0x1000, the I/O region answers 0x1000 and the memory region nothing.
    region.locate = [this, &slot, space]() -> std::optional<uint64_t> {
      const std::optional<UartWindow> window = SlotWindow(slot);
      return window && window->space == space ? std::optional<uint64_t>(window->base)
                                              : std::nullopt;
    };
    region.upstream = [this, &slot, space](uint64_t address,
                                           unsigned width) -> std::optional<std::string> {
      if (slot.pci == nullptr) {
        return std::nullopt;  // nothing answers: locate says so
      }
      return OnTheWayTo(slot.uart->Name(),
                        PathToFunctionRefuses(PciFunctions(), *slot.pci, space, address, width));
    };
    slot.regions.push_back(mMap.Add(std::move(region)));
  }
  return *slot.uart;
}

// Takes the addresses out of the map but keeps the slot and, for a PCI UART, its PCI function.
// Calling it twice is harmless, as the handle list is then empty.
void Machine::RemoveUart(int index) {
  UartSlot &slot = Slot(index);
  slot.removed = true;
  for (const AddressMap::Handle handle : slot.regions) {
    mMap.Remove(handle);
  }
  slot.regions.clear();
}

bool Machine::HasUart(int index) const {
  return index >= 0 && size_t(index) < mUarts.size() && !mUarts[size_t(index)]->removed;
}

std::optional<UartWindow> Machine::SlotWindow(const UartSlot &slot) const {
  if (slot.removed) {
    return std::nullopt;
  }
  if (slot.fixed) {
    return slot.fixed;
  }
  return PciUartWindow(slot.pci, slot.bar);
}

// Gives no value for a removed UART but throws for an index that never existed. UART0 gives 0x3F8
// until it is removed.
std::optional<uint64_t> Machine::UartBase(int index) const {
  const std::optional<UartWindow> window = SlotWindow(Slot(index));
  return window ? std::optional<uint64_t>(window->base) : std::nullopt;
}

// ---- PCI ----

PciFunction &Machine::AddPciFunction(uint8_t bus, uint8_t device, uint8_t function) {
  // Waiting functions are settled first, so the replacement below looks at the tree as the next
  // bus access would see it.
  PlaceWaitingFunctions();
  RemovePciFunction(bus, device, function);
  PciSlot &slot = mPci.emplace_back();
  slot.function = std::make_unique<PciFunction>(bus, device, function);
  // The function is held by pointer, so this reference survives growth of mPci; the region's
  // callback below depends on that.
  PciFunction &added = *slot.function;
  if (bus != 0) {
    const PciRoute route = RouteToBus(PciFunctions(), bus);
    // Without a route the function is left unplaced, and PlaceWaitingFunctions tries again later.
    if (route.reached) {
      added.PlaceBehind(route.bridge);
    }
  }
  Region region = added.ConfigRegion();
  region.upstream = [this, &added](uint64_t address, unsigned width) {
    return OnTheWayTo(added.Name(), PathToFunctionRefuses(PciFunctions(), added, Space::PciConfig,
                                                          address, width));
  };
  slot.region = mMap.Add(std::move(region));
  return added;
}

void Machine::MovePciFunction(PciFunction &function, const PciFunction *bridge) {
  // Compares addresses only, so a pointer to another machine's function is refused.
  const auto owned = [this](const PciFunction *candidate) {
    for (const PciSlot &slot : mPci) {
      if (slot.function.get() == candidate) {
        return true;
      }
    }
    return false;
  };
  if (!owned(&function) || (bridge != nullptr && !owned(bridge))) {
    throw std::logic_error("MovePciFunction: a function this machine does not have");
  }
  if (bridge != nullptr && !bridge->IsBridge()) {
    throw std::logic_error("MovePciFunction: " + bridge->Name() + " is not a bridge");
  }
  // Starts at the bridge itself, so moving a function behind itself is refused as well as moving
  // it behind one of its descendants. A loop in the tree would make the walks along UpstreamBridge
  // endless.
  for (const PciFunction *up = bridge; up != nullptr; up = up->UpstreamBridge()) {
    if (up == &function) {
      throw std::logic_error("MovePciFunction: " + function.Name() + " would sit below itself");
    }
  }
  function.PlaceBehind(bridge);
}

// Repeats until a pass places nothing, because placing a bridge can open the way to a function
// already passed over. If a function waiting at bus 2 was added before the bridge that leads
// there, itself waiting at bus 1, the first pass places the bridge, the second the function, and
// the third ends the loop.
void Machine::PlaceWaitingFunctions() {
  for (bool placed = true; placed;) {
    placed = false;
    for (PciSlot &slot : mPci) {
      PciFunction &function = *slot.function;
      if (!function.Waiting()) {
        continue;
      }
      // The route is worked out afresh for each function, since an earlier placement in the same
      // pass may have changed it.
      const PciRoute route = RouteToBus(PciFunctions(), function.Bus());
      if (route.reached) {
        function.PlaceBehind(route.bridge);
        placed = true;
      }
    }
  }
}

std::vector<const PciFunction *> Machine::PciFunctions() const {
  std::vector<const PciFunction *> functions;
  functions.reserve(mPci.size());
  for (const PciSlot &slot : mPci) {
    functions.push_back(slot.function.get());
  }
  // Sorts by bus, device, function through the configuration address with register 0. The stable
  // sort keeps functions at the same place in the order they were added.
  std::stable_sort(functions.begin(), functions.end(),
                   [](const PciFunction *a, const PciFunction *b) {
                     return PciConfigAddress(a->Bus(), a->Device(), a->Function(), 0) <
                            PciConfigAddress(b->Bus(), b->Device(), b->Function(), 0);
                   });
  return functions;
}

const PciFunction *Machine::PciFunctionReached(uint8_t bus, uint8_t device,
                                               uint8_t function) const {
  const std::vector<const PciFunction *> functions = PciFunctions();
  const PciRoute route = RouteToBus(functions, bus);
  if (!route.reached) {
    return nullptr;
  }
  for (const PciFunction *candidate : functions) {
    // Matching numbers are not enough, since functions behind different bridges can show the same
    // bus number; the candidate must sit behind the bridge the route ends at. A waiting function
    // counts too, because the next bus access would place it there first.
    const bool behind = candidate->Waiting() || candidate->UpstreamBridge() == route.bridge;
    // Device and function are cut to the 5 and 3 bits a configuration address has, so device 0x3F
    // finds device 0x1F.
    if (candidate->Bus() == bus && candidate->Device() == (device & 0x1F) &&
        candidate->Function() == (function & 0x7) && behind) {
      return candidate;
    }
  }
  return nullptr;
}

PciFunction *Machine::FindPciFunction(uint8_t bus, uint8_t device, uint8_t function) {
  // Dropping const is sound here because mPci holds the functions as non-const objects.
  return const_cast<PciFunction *>(std::as_const(*this).FindPciFunction(bus, device, function));
}

const PciFunction *Machine::FindPciFunction(uint8_t bus, uint8_t device, uint8_t function) const {
  if (const PciFunction *reached = PciFunctionReached(bus, device, function)) {
    return reached;
  }
  // Falls back to numbers alone, in the order added, so a test can still get at a function that no
  // configuration cycle reaches.
  for (const PciSlot &slot : mPci) {
    const PciFunction &candidate = *slot.function;
    if (candidate.Bus() == bus && candidate.Device() == (device & 0x1F) &&
        candidate.Function() == (function & 0x7)) {
      return &candidate;
    }
  }
  return nullptr;
}

// References to the function become invalid here. Children and UARTs that point to it are cut
// loose first, then its region leaves the map, and only then is it destroyed; otherwise they would
// keep a dangling pointer. A place with no function is ignored.
void Machine::RemovePciFunction(uint8_t bus, uint8_t device, uint8_t function) {
  const PciFunction *gone = FindPciFunction(bus, device, function);
  if (gone == nullptr) {
    return;
  }
  // What sat behind a bridge that is taken away waits at its bus number for another.
  for (PciSlot &slot : mPci) {
    if (slot.function->UpstreamBridge() == gone) {
      slot.function->Detach();
    }
  }
  for (const auto &uart : mUarts) {
    if (uart->pci == gone) {
      // The UART keeps its slot and index but no longer has a BAR to place it.
      uart->pci = nullptr;
    }
  }
  for (auto it = mPci.begin(); it != mPci.end(); ++it) {
    if (it->function.get() == gone) {
      mMap.Remove(it->region);
      mPci.erase(it);
      break;
    }
  }
}

PciFunction &Machine::AddPciBridge(uint8_t bus, uint8_t device, uint8_t function) {
  PciFunction &bridge = AddPciFunction(bus, device, function);
  ShapeBridge(bridge, PLATFORM_VENDOR, GENERIC_BRIDGE_DEVICE_ID);
  return bridge;
}

PciFunction &Machine::AddPciEndpoint(uint8_t bus, uint8_t device, uint8_t function) {
  PciFunction &endpoint = AddPciFunction(bus, device, function);
  ShapeEndpoint(endpoint, PLATFORM_VENDOR, GENERIC_ENDPOINT_DEVICE_ID);
  return endpoint;
}

void Machine::SetEnvironmentMarker(uint8_t value) {
  HostBridge::SetMarker(FindPciFunction(HostBridge::LOCATION), value);
}

// Looks at the function directly rather than through the bus, so no simulated time passes and no
// access is recorded.
uint32_t Machine::LpcDecodeDword() {
  return LpcBridge::IoDecodeRanges(FindPciFunction(LpcBridge::LOCATION));
}

// ---- CPU face ----

Access Machine::BusAccess(Access::Kind kind, unsigned width, uint64_t address,
                          uint64_t value) const {
  Access access;
  access.kind = kind;
  access.width = width;
  access.address = address;
  access.value = value;
  access.timeNs = mNowNs;
  return access;
}

void Machine::RecordClaimed(Access &access, Claim &claim) {
  // The strings are moved out of the claim, so the caller must not read them from it afterwards.
  // The access keeps them for the copy below and for the poll guard.
  access.device = std::move(claim.device);
  access.reg = std::move(claim.reg);
  access.lost = std::move(claim.lost);
  Record(access);
  if (claim.forwarded) {
    // The second entry keeps the width, value, device, register and time of the first; only the
    // kind, address and loss reason are its own.
    Access forwarded = access;
    forwarded.kind = claim.forwarded->kind;
    forwarded.address = claim.forwarded->address;
    forwarded.lost = claim.forwarded->lost;
    Record(std::move(forwarded));
  }
}

// The clock moves before the access is stamped, so a read begun at 5000 ns is recorded at 6000 ns.
uint32_t Machine::BusRead(Access::Kind kind, Space space, uint64_t address, unsigned width) {
  CheckWidth(width);
  PlaceWaitingFunctions();
  Tick();
  Access access = BusAccess(kind, width, address, 0);
  Claim claim;
  const uint32_t value = mMap.Read(space, address, width, claim);
  access.value = value;
  RecordClaimed(access, claim);
  // Comes after recording, so the trace already holds this read whatever the guard decides.
  mPollGuard.NoteRead(access, mNowNs);
  return value;
}

void Machine::BusWrite(Access::Kind kind, Space space, uint64_t address, unsigned width,
                       uint32_t value) {
  CheckWidth(width);
  PlaceWaitingFunctions();
  // Both the model and the trace see only the bits that fit the width: 0x1234 written with width 1
  // becomes 0x34.
  value &= AllOnes(width);
  Tick();
  mPollGuard.NoteWrite();
  Access access = BusAccess(kind, width, address, value);
  Claim claim;
  mMap.Write(space, address, width, value, claim);
  RecordClaimed(access, claim);
}

uint32_t Machine::IoRead(uint16_t port, unsigned width) {
  return BusRead(Access::Kind::IoRead, Space::Io, port, width);
}

void Machine::IoWrite(uint16_t port, unsigned width, uint32_t value) {
  BusWrite(Access::Kind::IoWrite, Space::Io, port, width, value);
}

uint32_t Machine::MmioRead(uint64_t address, unsigned width) {
  return BusRead(Access::Kind::MmioRead, Space::Mmio, address, width);
}

void Machine::MmioWrite(uint64_t address, unsigned width, uint32_t value) {
  BusWrite(Access::Kind::MmioWrite, Space::Mmio, address, width, value);
}

// Does not move the clock itself; CpuDeadLoopPass does so before calling it.
void Machine::RecordCpuEvent(Access::Kind kind, uint64_t value) {
  Access access;
  access.kind = kind;
  access.device = "CPU";
  access.value = value;
  access.timeNs = mNowNs;
  Record(access);
}

void Machine::CpuDisableInterrupts() {
  // The recorded value is the flag before the change, so it must be taken before the assignment.
  // Disabling twice in a row from the enabled state records 1, then 0.
  RecordCpuEvent(Access::Kind::InterruptsDisabled, mInterrupts ? 1 : 0);
  mInterrupts = false;
}

void Machine::CpuEnableInterrupts() {
  RecordCpuEvent(Access::Kind::InterruptsEnabled, mInterrupts ? 1 : 0);
  mInterrupts = true;
}

void Machine::CpuBreakpoint() {
  // The attached debugger stops here and resumes at once.
  mDebugger.OnBreakpoint();
  RecordCpuEvent(Access::Kind::Breakpoint, 0);
}

void Machine::CpuDeadLoopPass(volatile uint64_t *index) {
  const uint64_t pass = mDebugger.OnDeadLoopPass();
  // Each pass costs one access time, so simulated time goes on even if the loop touches no bus.
  Tick();
  RecordCpuEvent(Access::Kind::DeadLoopPass, pass);
  // Checked before the limit, so a release on the very pass that reaches the limit still wins.
  if (mDebugger.ReleasesDeadLoop()) {
    *index = 1;
    return;
  }
  // Shares its limit with the guard for polled reads. With a limit of 1000, pass 999 returns and
  // pass 1000 throws.
  if (pass >= mPollGuard.Limits().maxStuckReads) {
    mDebugger.AbandonDeadLoop();
    throw WaitGuardTripped("wait guard: " + std::to_string(pass) +
                           " passes of the assertion dead loop and no debugger released it "
                           "(Debugger().SetDeadLoopRelease(0) means never)");
  }
}

// ---- Test face ----

void Machine::AddRam(uint64_t base, uint64_t size) { mMap.Add(RamRegion(base, size)); }

void Machine::AddIoDevice(std::string name, uint16_t base, uint16_t length, ReadHook read,
                          WriteHook write) {
  mMap.Add(HookRegion(std::move(name), Space::Io, base, length, std::move(read), std::move(write)));
}

void Machine::AddMmioDevice(std::string name, uint64_t base, uint64_t length, ReadHook read,
                            WriteHook write) {
  mMap.Add(
      HookRegion(std::move(name), Space::Mmio, base, length, std::move(read), std::move(write)));
}

std::vector<Access> Machine::Trace(Access::Kind kind) const {
  std::vector<Access> selected;
  for (const Access &access : mTrace) {
    if (access.kind == kind) {
      selected.push_back(access);
    }
  }
  return selected;
}

std::vector<std::string> Machine::DescribeTrace() const {
  std::vector<std::string> lines;
  lines.reserve(mTrace.size());
  for (const Access &access : mTrace) {
    lines.push_back(access.Describe());
  }
  return lines;
}

void Machine::ClearTrace() {
  mTrace.clear();
  mTraceDropped = 0;
}

// The observer, the sink and the unclaimed list get the access whether or not the trace has room,
// so a full trace hides nothing from them. The access is moved into the trace last, because the
// steps before still read it.
void Machine::Record(Access access) {
  if (gAccessObserver != nullptr) {
    gAccessObserver->OnAccess(*this, access);
  }
  if (mEventSink != nullptr) {
    mEventSink->OnBusAccess(access);
  }
  mUnclaimed.Note(access);
  if (mTrace.size() < mTraceLimit) {
    mTrace.push_back(std::move(access));
  } else {
    ++mTraceDropped;
  }
}

// ---- Current machine ----

Machine *CurrentMachine() { return gCurrentMachine; }

// Returns the observer it replaces so that the caller can put it back; nullptr turns observing
// off.
AccessObserver *SetAccessObserver(AccessObserver *observer) {
  AccessObserver *previous = gAccessObserver;
  gAccessObserver = observer;
  return previous;
}

// The new machine is built while the previous one is still current, and becomes current only once
// its constructor has succeeded.
ScopedMachine::ScopedMachine() : mMachine(std::make_unique<Machine>()), mPrevious(gCurrentMachine) {
  gCurrentMachine = mMachine.get();
}

// The previous machine is current again before the owned one is destroyed, since members go after
// this body. Nested scopes must therefore end in reverse order.
ScopedMachine::~ScopedMachine() { gCurrentMachine = mPrevious; }

}  // namespace sim
