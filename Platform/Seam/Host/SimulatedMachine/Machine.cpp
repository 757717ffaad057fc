// The bus: decodes each CPU access to the model that claims it, records it, moves simulated
// time, and watches for polls that can never end.
#include <cstdio>

#include "SimulatedMachine/MachineInternal.h"

namespace sim {
namespace {

constexpr uint16_t kUart0Base = 0x3F8;
constexpr uint16_t kUart1Base = 0x2F8;
constexpr unsigned kUartRegisters = 8;
constexpr uint16_t kCmosIndexPort = 0x70;
constexpr uint16_t kCmosDataPort = 0x71;
constexpr uint16_t kPciAddressPort = 0xCF8;
constexpr uint16_t kPciDataPort = 0xCFC;
constexpr uint32_t kPciEnable = 0x80000000;
constexpr uint16_t kPortE8 = 0xE8;
constexpr uint16_t kEnvironmentMarker = 0xFC;
constexpr uint16_t kLpcDecode = 0x80;
// Caps the list behind Unclaimed(). Once it is full, further unclaimed accesses still reach the
// observer and the trace limit check, but are no longer listed.
constexpr uint64_t kUnclaimedLimit = 100'000;

Machine *gCurrentMachine = nullptr;
// Not owned. Whoever installs an observer must keep it alive until it is replaced, because
// Record() and every machine's destructor call it.
AccessObserver *gAccessObserver = nullptr;

// Width 4 is handled apart because shifting a 32-bit value by 32 bits is undefined. Width 1 gives
// 0xFF and width 2 gives 0xFFFF.
uint32_t AllOnes(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

// The CPU entry points call this before anything else, so a bad width throws before time moves or
// anything is recorded.
void CheckWidth(unsigned width) {
  if (width != 1 && width != 2 && width != 4) {
    throw std::logic_error("bus access of width " + std::to_string(width));
  }
}

std::string PciName(uint8_t bus, uint8_t device, uint8_t function, uint16_t offset) {
  char text[24];
  std::snprintf(text, sizeof text, "%02x:%02x.%x+0x%02X", bus, device, function, offset);
  return text;
}

}  // namespace

// Slots are flagged as removed rather than erased, which keeps later indexes stable and leaves
// references to the UART object valid.
struct Machine::UartSlot {
  std::unique_ptr<Uart16550> uart;
  bool removed = false;
  uint64_t base = 0;
  bool mmio = false;
  // Distance in bytes between neighbouring registers: with stride 4, register 5 answers at base +
  // 20. It must not be 0, since FindUartAt() divides by it.
  uint32_t stride = 1;
  // Behind a PCI BAR: where the registers answer depends on the function's state.
  std::optional<uint64_t> pciKey;
  // Has meaning only together with pciKey. SlotBase() then ignores base and mmio and asks this BAR
  // instead.
  unsigned bar = 0;
};

// A device made of two callbacks covering the half-open range [base, base + length). An empty read
// hook reads as 0, and an empty write hook drops the value.
struct Machine::HookDevice {
  std::string name;
  bool mmio = false;
  uint64_t base = 0;
  uint64_t length = 0;
  ReadHook read;
  WriteHook write;
};

// The two AddUart calls must come first and in this order, because callers address these UARTs as
// indexes 0 and 1.
Machine::Machine() : mSideband(*this) {
  AddUart("UART0", kUart0Base);
  AddUart("UART1", kUart1Base);

  PciFunction &host = AddPciFunction(0, 0, 0);
  host.SetIds(kPlatformVendor, 0x0A00);
  host.SetClassCode(0x060000);
  // Write8 goes past the writable mask. No mask is set for this byte, so configuration writes from
  // the CPU leave it unchanged while SetEnvironmentMarker() can still alter it.
  host.Write8(kEnvironmentMarker, 0);

  PciFunction &lpc = AddPciFunction(0, 0x1F, 0);
  lpc.SetIds(kPlatformVendor, 0x0A1F);
  lpc.SetClassCode(0x060100);
  lpc.SetHeaderType(0x80);  // multi-function: the sideband bridge is function 1
  lpc.SetWritableMask(kLpcDecode, 4, 0xFFFFFFFF);

  BuildSidebandBridge(Sideband::kDefaultBar);
}

// The observer is told in the destructor body, while all members still exist, so it can still
// inspect the trace and the models.
Machine::~Machine() {
  if (gAccessObserver != nullptr) {
    gAccessObserver->OnMachineDestroyed(*this);
  }
}

// Kept apart from the constructor so the function can be built with any BAR value. Adding it
// replaces whatever function sat at 00:1f.1.
void Machine::BuildSidebandBridge(uint32_t bar) {
  PciFunction &bridge = AddPciFunction(0, 0x1F, 1);
  bridge.SetIds(kPlatformVendor, 0x0A20);
  bridge.SetClassCode(0x058000);
  // A 16 MB, 64-bit memory BAR; the logic reads only its low dword.
  bridge.Write32(0x10, bar);
  // Just the top eight bits can change. With the default BAR, writing all ones reads back
  // 0xFF000004, which a sizing probe takes as 16 MB with the 64-bit type bits intact.
  bridge.SetWritableMask(0x10, 4, 0xFF000000);
  bridge.SetWritableMask(0x14, 4, 0xFFFFFFFF);
}

// Packs the location into one map key: 00:1f.1 becomes 0x1F << 3 | 1 = 0xF9. Device and function
// are masked to 5 and 3 bits, so they cannot spill into neighbouring fields.
uint64_t Machine::PciKey(uint8_t bus, uint8_t device, uint8_t function) {
  return uint64_t(bus) << 8 | uint64_t(device & 0x1F) << 3 | (function & 0x7);
}

// ---- UARTs ----

Machine::UartSlot &Machine::Slot(int index) const {
  // Removed slots pass this check. Callers that need a live UART must test the removed flag
  // themselves.
  if (index < 0 || size_t(index) >= mUarts.size()) {
    throw std::logic_error("no UART with index " + std::to_string(index));
  }
  return *mUarts[size_t(index)];
}

Uart16550 &Machine::Uart(int index) {
  UartSlot &slot = Slot(index);
  if (slot.removed) {
    throw std::logic_error("UART " + std::to_string(index) + " was removed");
  }
  return *slot.uart;
}

// With duplicate names, the UART added first and not removed wins.
Uart16550 &Machine::Uart(const std::string &name) {
  for (const auto &slot : mUarts) {
    if (!slot->removed && slot->uart->Name() == name) {
      return *slot->uart;
    }
  }
  throw std::logic_error("no UART named " + name);
}

// Overlapping addresses are accepted, and FindUartAt() then picks the UART added first. The
// returned reference survives later additions, because a growing vector moves the owning pointers
// and not the UARTs.
Uart16550 &Machine::AddUart(std::string name, uint64_t base, bool mmio, uint32_t stride) {
  auto slot = std::make_unique<UartSlot>();
  slot->uart = std::make_unique<Uart16550>(*this, std::move(name));
  slot->base = base;
  slot->mmio = mmio;
  slot->stride = stride == 0 ? 1 : stride;
  mUarts.push_back(std::move(slot));
  return *mUarts.back()->uart;
}

void Machine::RemoveUart(int index) { Slot(index).removed = true; }

// Unlike Slot(), an index out of range is an answer here (false) and not an exception.
bool Machine::HasUart(int index) const {
  return index >= 0 && size_t(index) < mUarts.size() && !mUarts[size_t(index)]->removed;
}

// Worked out again on every call, so a new BAR value, command bit or power state takes effect on
// the very next access. The mmio output is written only when a base is returned.
std::optional<uint64_t> Machine::SlotBase(const UartSlot &slot, bool *mmio) const {
  if (slot.removed) {
    return std::nullopt;
  }
  if (!slot.pciKey) {
    *mmio = slot.mmio;
    return slot.base;
  }
  // The slot keeps a key and not a pointer. If the function is removed, the lookup fails and the
  // UART stops answering, with no dangling reference.
  const auto found = mPci.find(*slot.pciKey);
  if (found == mPci.end()) {
    return std::nullopt;
  }
  const PciFunction &function = *found->second;
  const BarKind kind = function.Bar(slot.bar);
  const uint32_t address = function.BarAddress(slot.bar);
  // The function answers only while it decodes the BAR's space and is powered (D0).
  const bool decodes = kind == BarKind::Io         ? function.IoDecode()
                       : kind == BarKind::Memory32 ? function.MemoryDecode()
                                                   : false;
  // An address of 0 counts as unassigned. Otherwise an I/O BAR that is enabled but not yet
  // programmed would claim ports 0 to 7.
  if (!decodes || function.PowerState() != 0 || address == 0) {
    return std::nullopt;
  }
  *mmio = kind == BarKind::Memory32;
  return uint64_t(address);
}

std::optional<uint64_t> Machine::UartBase(int index) const {
  bool mmio = false;
  return SlotBase(Slot(index), &mmio);
}

// Finds the first UART in order of addition that has a register exactly at this address. With
// stride 4 and base 0xFE000000, address 0xFE000014 has offset 20 and gives index 5, while
// 0xFE000015 falls between registers and matches nothing.
Machine::UartSlot *Machine::FindUartAt(uint64_t address, bool mmio, unsigned *index) {
  for (const auto &slot : mUarts) {
    bool slotMmio = false;
    const std::optional<uint64_t> base = SlotBase(*slot, &slotMmio);
    if (!base || slotMmio != mmio || address < *base) {
      continue;
    }
    // Cannot wrap below zero, because addresses under the base were skipped above.
    const uint64_t offset = address - *base;
    if (offset % slot->stride == 0 && offset / slot->stride < kUartRegisters) {
      *index = unsigned(offset / slot->stride);
      return slot.get();
    }
  }
  return nullptr;
}

// ---- PCI ----

PciFunction &Machine::AddPciFunction(uint8_t bus, uint8_t device, uint8_t function) {
  // A function already at this location is destroyed and replaced, so references and pointers to
  // it become invalid.
  auto &entry = mPci[PciKey(bus, device, function)];
  entry = std::make_unique<PciFunction>(bus, device, function);
  return *entry;
}

PciFunction *Machine::FindPciFunction(uint8_t bus, uint8_t device, uint8_t function) {
  const auto found = mPci.find(PciKey(bus, device, function));
  return found == mPci.end() ? nullptr : found->second.get();
}

// Does nothing if the location is empty. A UART behind the function keeps its slot and index but
// has no base until a function at the same location decodes its BAR again.
void Machine::RemovePciFunction(uint8_t bus, uint8_t device, uint8_t function) {
  mPci.erase(PciKey(bus, device, function));
}

PciFunction &Machine::AddPciBridge(uint8_t bus, uint8_t device, uint8_t function) {
  PciFunction &bridge = AddPciFunction(bus, device, function);
  ShapeBridge(bridge, kPlatformVendor, 0x0B00);
  return bridge;
}

PciFunction &Machine::AddPciEndpoint(uint8_t bus, uint8_t device, uint8_t function) {
  PciFunction &endpoint = AddPciFunction(bus, device, function);
  ShapeEndpoint(endpoint, kPlatformVendor, 0x0C00);
  return endpoint;
}

Uart16550 &Machine::AddPciUart(uint8_t bus, uint8_t device, uint8_t function,
                               const PciUartSetup &setup) {
  // Checked before anything is added, so a rejected setup leaves the machine as it was.
  if (setup.bars.size() > 6 || setup.uartBar >= 6) {
    throw std::logic_error("a PCI UART has at most six BARs");
  }
  PciFunction &endpoint = AddPciEndpoint(bus, device, function);
  endpoint.SetIds(setup.vendor, setup.deviceId);
  endpoint.SetClassCode(0x070002);  // serial controller, 16550-compatible
  for (size_t bar = 0; bar < setup.bars.size(); ++bar) {
    const BarSetup &shape = setup.bars[bar];
    endpoint.ConfigureBar(unsigned(bar), shape.kind, shape.size, shape.address);
  }
  if (setup.pmcsrOffset) {
    endpoint.AddPowerManagement(*setup.pmcsrOffset, setup.powerState);
  }
  // Base 0 and the I/O flag passed here are never used for decoding, because the pciKey set on the
  // new slot below takes precedence. Those lines rely on this slot being the last in mUarts.
  Uart16550 &uart = AddUart(setup.name, 0, false, setup.stride);
  mUarts.back()->pciKey = PciKey(bus, device, function);
  mUarts.back()->bar = setup.uartBar;
  return uart;
}

void Machine::SetEnvironmentMarker(uint8_t value) {
  PciFunction *host = FindPciFunction(0, 0, 0);
  if (host == nullptr) {
    throw std::logic_error("the host bridge 00:00.0 was removed");
  }
  host->Write8(kEnvironmentMarker, value);
}

// With the function removed this gives all ones, the same as a configuration read of an absent
// function.
uint32_t Machine::LpcDecodeDword() {
  PciFunction *lpc = FindPciFunction(0, 0x1F, 0);
  return lpc == nullptr ? 0xFFFFFFFF : lpc->Read32(kLpcDecode);
}

// Splits the latched address into a location. For 0xCF8 holding 0x8000F910 this gives bus 0,
// device 0x1F, function 1, offset 0x10, and reading port 0xCFE instead of 0xCFC adds 2, giving
// offset 0x12.
uint32_t Machine::PciDataRead(uint16_t port, unsigned width, Access &io) {
  const uint8_t bus = uint8_t(mCf8 >> 16);
  const uint8_t device = (mCf8 >> 11) & 0x1F;
  const uint8_t function = (mCf8 >> 8) & 0x7;
  const uint16_t offset = uint16_t((mCf8 & 0xFC) + (port - kPciDataPort));
  PciFunction *target = FindPciFunction(bus, device, function);
  // No function answers the configuration cycle: the host bridge returns all ones.
  const uint32_t value = target ? target->ConfigRead(offset, width) : AllOnes(width);
  io.device = "PCI";
  io.reg = PciName(bus, device, function, offset) + (target ? "" : " (absent)");
  // One CPU read leaves two trace entries with the same time: the port cycle first, then this
  // decoded copy addressed by location and register.
  Access decoded = io;
  decoded.kind = Access::Kind::PciRead;
  decoded.address =
      uint64_t(bus) << 20 | uint64_t(device) << 15 | uint64_t(function) << 12 | offset;
  decoded.value = value;
  // Written through the reference because the caller hands the same access to NoteRead(), which
  // compares this value with the previous read.
  io.value = value;
  Record(io);
  Record(decoded);
  return value;
}

void Machine::PciDataWrite(uint16_t port, unsigned width, uint32_t value, Access &io) {
  const uint8_t bus = uint8_t(mCf8 >> 16);
  const uint8_t device = (mCf8 >> 11) & 0x1F;
  const uint8_t function = (mCf8 >> 8) & 0x7;
  const uint16_t offset = uint16_t((mCf8 & 0xFC) + (port - kPciDataPort));
  PciFunction *target = FindPciFunction(bus, device, function);
  // A write to an absent function is lost, yet both entries still name PCI as the device, so it
  // does not appear among the unclaimed accesses.
  if (target) {
    target->ConfigWrite(offset, width, value);
  }
  io.device = "PCI";
  io.reg = PciName(bus, device, function, offset) + (target ? "" : " (absent)");
  Access decoded = io;
  decoded.kind = Access::Kind::PciWrite;
  decoded.address =
      uint64_t(bus) << 20 | uint64_t(device) << 15 | uint64_t(function) << 12 | offset;
  Record(io);
  Record(decoded);
}

// ---- Byte-wide I/O devices (ISA-style: a wider access is one access per byte lane) ----

bool Machine::ByteIoRead(uint16_t port, uint8_t *value, Access *access) {
  // The models are asked in a fixed order: UARTs, CMOS, Super I/O. A UART added on top of a CMOS
  // port would therefore hide it.
  unsigned index = 0;
  if (UartSlot *slot = FindUartAt(port, false, &index)) {
    access->device = slot->uart->Name();
    access->reg = slot->uart->RegisterName(index, false);
    *value = slot->uart->BusRead(index);
    return true;
  }
  if (port == kCmosIndexPort || port == kCmosDataPort) {
    access->device = "CMOS";
    access->reg = port == kCmosIndexPort ? "INDEX" : "DATA[" + Hex(mCmos.Index()) + "]";
    *value = mCmos.BusRead(port);
    return true;
  }
  if ((port == SuperIo::kIndexPort || port == SuperIo::kDataPort) && !mSuperIo.Absent()) {
    access->device = "SIO";
    access->reg = mSuperIo.RegisterName(port);
    *value = mSuperIo.BusRead(port);
    return true;
  }
  *value = 0xFF;
  // The 0xFF set above becomes this byte lane of a wider read, so an unclaimed lane reads as all
  // ones even next to a claimed one.
  return false;
}

bool Machine::ByteIoWrite(uint16_t port, uint8_t value, Access *access) {
  unsigned index = 0;
  if (UartSlot *slot = FindUartAt(port, false, &index)) {
    access->device = slot->uart->Name();
    // The name is taken before the write, because the write itself may change which register this
    // index reaches.
    access->reg = slot->uart->RegisterName(index, true);
    slot->uart->BusWrite(index, value);
    return true;
  }
  if (port == kCmosIndexPort || port == kCmosDataPort) {
    access->device = "CMOS";
    access->reg = port == kCmosIndexPort ? "INDEX" : "DATA[" + Hex(mCmos.Index()) + "]";
    mCmos.BusWrite(port, value);
    return true;
  }
  if ((port == SuperIo::kIndexPort || port == SuperIo::kDataPort) && !mSuperIo.Absent()) {
    access->device = "SIO";
    access->reg = mSuperIo.RegisterName(port);
    mSuperIo.BusWrite(port, value);
    return true;
  }
  return false;
}

// The whole access must fit inside the device. For a device of length 4 at 0x100, a 4-byte access
// at 0x102 ends at 0x106, past 0x104, and is not claimed. The device added first wins an overlap.
Machine::HookDevice *Machine::FindHook(uint64_t address, unsigned width, bool mmio) {
  for (const auto &hook : mHookDevices) {
    if (hook->mmio == mmio && address >= hook->base &&
        address + width <= hook->base + hook->length) {
      return hook.get();
    }
  }
  return nullptr;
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

// CPU events carry width 0 and address 0 and do not move time by themselves.
void Machine::RecordCpuEvent(Access::Kind kind, uint64_t value) {
  Access access;
  access.kind = kind;
  access.device = "CPU";
  access.value = value;
  access.timeNs = mNowNs;
  Record(access);
}

// Hook devices are asked first, so a test can place one over a built-in port. Time moves before
// the access is stamped, so the first access on a fresh machine is at 1000 ns.
uint32_t Machine::IoRead(uint16_t port, unsigned width) {
  CheckWidth(width);
  Tick();
  Access access = BusAccess(Access::Kind::IoRead, width, port, 0);

  uint32_t value = AllOnes(width);
  if (HookDevice *hook = FindHook(port, width, false)) {
    access.device = hook->name;
    access.reg = "+" + Hex(port - hook->base);
    // The result is cut to the access width so a hook that returns extra high bits cannot leak
    // them into the trace or to the CPU.
    value = hook->read ? hook->read(port - hook->base, width) & AllOnes(width) : 0;
  } else if (port == kPciAddressPort && width == 4) {
    access.device = "PCI";
    access.reg = "ADDRESS";
    value = mCf8;
  } else if (port >= kPciDataPort && port + width <= kPciDataPort + 4 && (mCf8 & kPciEnable)) {
    // PciDataRead() records both entries itself, so this branch returns early to avoid a third. It
    // must still call NoteRead(), or polls of configuration space would escape the wait guard.
    access.value = 0;
    value = PciDataRead(port, width, access);
    NoteRead(access);
    return value;
  } else if (port == kPortE8) {
    access.device = "E8";
    value = mE8Latch & AllOnes(width);
  } else if (mFwCfg.Claims(port, width, false)) {
    access.device = "FWCFG";
    access.reg = mFwCfg.RegisterName(port, width, false);
    value = mFwCfg.BusRead(port, width);
  } else {
    // Starts at 0 because the lanes are ORed in, lowest port in the lowest byte. A 2-byte read at
    // 0x3FF where UART0 register 7 gives 0x5A and port 0x400 is unclaimed returns 0xFF5A.
    value = 0;
    for (unsigned lane = 0; lane < width; ++lane) {
      uint8_t byte = 0xFF;
      Access laneAccess;
      const bool claimed = ByteIoRead(uint16_t(port + lane), &byte, &laneAccess);
      // The first lane that is claimed names the whole access, and "..." marks that the access was
      // wider than that register.
      if (claimed && access.device.empty()) {
        access.device = laneAccess.device;
        access.reg = laneAccess.reg + (width > 1 ? "..." : "");
      }
      value |= uint32_t(byte) << (8 * lane);
    }
  }
  access.value = value;
  // Recorded before the guard check, so the read that trips the guard is already in the trace when
  // the exception leaves.
  Record(access);
  NoteRead(access);
  return value;
}

void Machine::IoWrite(uint16_t port, unsigned width, uint32_t value) {
  CheckWidth(width);
  // Masked first, so the trace, the latches and the models see the same value.
  value &= AllOnes(width);
  Tick();
  // Every write counts as progress, including one that no model claims.
  NoteWrite();
  Access access = BusAccess(Access::Kind::IoWrite, width, port, value);

  if (HookDevice *hook = FindHook(port, width, false)) {
    access.device = hook->name;
    access.reg = "+" + Hex(port - hook->base);
    if (hook->write) {
      hook->write(port - hook->base, width, value);
    }
  } else if (port == kPciAddressPort && width == 4) {
    // Only a dword write reaches the configuration address register; narrower writes to
    // 0xCF8..0xCFB are ordinary I/O cycles that nothing here decodes.
    access.device = "PCI";
    access.reg = "ADDRESS";
    mCf8 = value;
  } else if (port >= kPciDataPort && port + width <= kPciDataPort + 4 && (mCf8 & kPciEnable)) {
    PciDataWrite(port, width, value, access);
    return;
  } else if (port == kPortE8) {
    access.device = "E8";
    mE8.push_back(value);
    mE8Latch = value;
  } else if (mFwCfg.Claims(port, width, true)) {
    access.device = "FWCFG";
    access.reg = mFwCfg.RegisterName(port, width, true);
    mFwCfg.BusWrite(port, width, value);
  } else {
    // Lanes go out from the lowest port up. A word write of 0x0107 to port 0x4E sends 0x07 to the
    // index port and then 0x01 to the data port, so the index is set before its data arrives.
    for (unsigned lane = 0; lane < width; ++lane) {
      Access laneAccess;
      const bool claimed =
          ByteIoWrite(uint16_t(port + lane), uint8_t(value >> (8 * lane)), &laneAccess);
      if (claimed && access.device.empty()) {
        access.device = laneAccess.device;
        access.reg = laneAccess.reg + (width > 1 ? "..." : "");
      }
    }
  }
  Record(access);
}

// Memory accesses are not split into byte lanes: one model takes the whole access or it stays
// unclaimed and reads all ones.
uint32_t Machine::MmioRead(uint64_t address, unsigned width) {
  CheckWidth(width);
  Tick();
  Access access = BusAccess(Access::Kind::MmioRead, width, address, 0);

  uint32_t value = AllOnes(width);
  unsigned index = 0;
  if (HookDevice *hook = FindHook(address, width, true)) {
    access.device = hook->name;
    access.reg = "+" + Hex(address - hook->base);
    value = hook->read ? hook->read(address - hook->base, width) & AllOnes(width) : 0;
  } else if (mSideband.Claims(address, width)) {
    access.device = "SIDEBAND";
    access.reg = mSideband.RegisterName(address);
    value = mSideband.BusRead(address, width);
  } else if (UartSlot *slot = FindUartAt(address, true, &index)) {
    // A memory-mapped 16550 register answers in its low byte; the upper bytes read 0.
    access.device = slot->uart->Name();
    access.reg = slot->uart->RegisterName(index, false);
    value = slot->uart->BusRead(index);
  }
  access.value = value;
  Record(access);
  NoteRead(access);
  return value;
}

void Machine::MmioWrite(uint64_t address, unsigned width, uint32_t value) {
  CheckWidth(width);
  value &= AllOnes(width);
  Tick();
  NoteWrite();
  Access access = BusAccess(Access::Kind::MmioWrite, width, address, value);

  unsigned index = 0;
  if (HookDevice *hook = FindHook(address, width, true)) {
    access.device = hook->name;
    access.reg = "+" + Hex(address - hook->base);
    if (hook->write) {
      hook->write(address - hook->base, width, value);
    }
  } else if (mSideband.Claims(address, width)) {
    access.device = "SIDEBAND";
    access.reg = mSideband.RegisterName(address);
    mSideband.BusWrite(address, width, value);
  } else if (UartSlot *slot = FindUartAt(address, true, &index)) {
    access.device = slot->uart->Name();
    access.reg = slot->uart->RegisterName(index, true);
    // A register takes the low byte alone: writing 0x12345680 delivers 0x80, while the trace keeps
    // the full value.
    slot->uart->BusWrite(index, uint8_t(value));
  }
  Record(access);
}

void Machine::CpuDisableInterrupts() {
  // Recorded before the flag changes, because the event carries the previous state.
  RecordCpuEvent(Access::Kind::InterruptsDisabled, mInterrupts ? 1 : 0);
  mInterrupts = false;
}

void Machine::CpuEnableInterrupts() {
  RecordCpuEvent(Access::Kind::InterruptsEnabled, mInterrupts ? 1 : 0);
  mInterrupts = true;
}

void Machine::CpuBreakpoint() {
  // The attached debugger stops here and resumes at once.
  ++mDebugger.mBreakpoints;
  RecordCpuEvent(Access::Kind::Breakpoint, 0);
}

// Called once per pass of the dead loop. The first call opens a loop and resets its pass count;
// release or a guard trip closes it, so the next call counts as a new loop. With a release of
// 1000, the 1000th pass writes 1 to the index.
void Machine::CpuDeadLoopPass(volatile uint64_t *index) {
  class Debugger &debugger = mDebugger;
  if (!debugger.mInLoop) {
    debugger.mInLoop = true;
    debugger.mPassesThisLoop = 0;
    ++debugger.mLoops;
  }
  ++debugger.mPassesThisLoop;
  ++debugger.mPasses;
  Tick();
  RecordCpuEvent(Access::Kind::DeadLoopPass, debugger.mPassesThisLoop);
  // Tested before the guard limit, so if both are reached on the same pass the loop is released
  // and nothing is thrown.
  if (debugger.mRelease != 0 && debugger.mPassesThisLoop >= debugger.mRelease) {
    *index = 1;
    debugger.mInLoop = false;
    ++debugger.mReleased;
    return;
  }
  if (debugger.mPassesThisLoop >= mGuard.maxStuckReads) {
    debugger.mInLoop = false;
    throw WaitGuardTripped("wait guard: " + std::to_string(debugger.mPassesThisLoop) +
                           " passes of the assertion dead loop and no debugger released it "
                           "(Debugger().SetDeadLoopRelease(0) means never)");
  }
}

// ---- Test face ----

void Machine::AddRam(uint64_t base, uint64_t size) {
  // Both hooks must see the same bytes and std::function needs copyable captures, so the buffer is
  // shared. FindHook() admits only accesses that lie wholly inside the range, which keeps the
  // indexing in bounds.
  auto bytes = std::make_shared<std::vector<uint8_t>>(size_t(size), 0);
  AddMmioDevice(
      "RAM", base, size,
      [bytes](uint64_t offset, unsigned width) {
        // Little-endian: bytes 78 56 34 12 read as 0x12345678.
        uint32_t value = 0;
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

void Machine::AddIoDevice(std::string name, uint16_t base, uint16_t length, ReadHook read,
                          WriteHook write) {
  auto hook = std::make_unique<HookDevice>();
  hook->name = std::move(name);
  hook->mmio = false;
  hook->base = base;
  hook->length = length;
  hook->read = std::move(read);
  hook->write = std::move(write);
  mHookDevices.push_back(std::move(hook));
}

void Machine::AddMmioDevice(std::string name, uint64_t base, uint64_t length, ReadHook read,
                            WriteHook write) {
  auto hook = std::make_unique<HookDevice>();
  hook->name = std::move(name);
  hook->mmio = true;
  hook->base = base;
  hook->length = length;
  hook->read = std::move(read);
  hook->write = std::move(write);
  mHookDevices.push_back(std::move(hook));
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

// Leaves the unclaimed list and the wait guard's current run alone.
void Machine::ClearTrace() {
  mTrace.clear();
  mTraceDropped = 0;
}

// Called after the model has acted, so an observer sees the state the access produced. It runs
// ahead of the trace limit check and so misses nothing when the trace is full.
void Machine::Record(Access access) {
  if (gAccessObserver != nullptr) {
    gAccessObserver->OnAccess(*this, access);
  }
  const bool busAccess =
      access.kind == Access::Kind::IoRead || access.kind == Access::Kind::IoWrite ||
      access.kind == Access::Kind::MmioRead || access.kind == Access::Kind::MmioWrite;
  if (busAccess && !access.Claimed() && mUnclaimed.size() < kUnclaimedLimit) {
    // Must copy, and must come before the trace takes the access by move.
    mUnclaimed.push_back(access);
  }
  if (mTrace.size() < mTraceLimit) {
    mTrace.push_back(std::move(access));
  } else {
    ++mTraceDropped;
  }
}

// ---- Wait guard ----
//
// A poll makes progress when the CPU writes anything or when a read returns a value that
// differs from the previous read of the same register. A run of reads without progress
// that goes on too long is a wait that cannot end.

void Machine::NoteWrite() {
  mStuckReads = 0;
  mLastValues.clear();
}

void Machine::NoteRead(const Access &access) {
  // Widths 1, 2 and 4 fit in the three low bits freed by the shift, so a byte read of port 0x3FD
  // gets 0x1FE9 and does not mix with a wider read there. The kind keeps ports and memory apart.
  const auto key = std::make_pair(int(access.kind), access.address << 3 | access.width);
  const auto found = mLastValues.find(key);
  // The first read of a register also counts as progress. One counter covers all registers, so a
  // loop polling several of them restarts the run as soon as one changes.
  if (found == mLastValues.end() || found->second != access.value) {
    mLastValues[key] = access.value;
    mStuckReads = 0;
    return;
  }
  // The run is timed from the first repeated read, not from the read that first saw the value.
  if (mStuckReads == 0) {
    mStuckSinceNs = mNowNs;
  }
  ++mStuckReads;
  // With a limit of 3, the fourth identical read trips: the first sets the value and three repeats
  // follow.
  if (mStuckReads >= mGuard.maxStuckReads) {
    TripGuard(access, false);
  }
  // At 1 us per read, the default count limit is reached after about 2 simulated seconds, so the
  // 60-second limit matters mainly when Advance() moves time between reads.
  if (mNowNs - mStuckSinceNs > mGuard.maxStuckNs) {
    TripGuard(access, true);
  }
}

void Machine::TripGuard(const Access &access, bool byTime) {
  const std::string where =
      access.Claimed()
          ? access.Where() + " (" + Hex(access.address) + ")"
          : "unclaimed " + std::string(access.kind == Access::Kind::IoRead ? "port " : "") +
                Hex(access.address);
  // Saved before the reset because the message needs them. The reset lets a test that catches the
  // exception go on using the machine with a fresh run.
  const uint64_t reads = mStuckReads;
  const uint64_t elapsedUs = (mNowNs - mStuckSinceNs) / 1000;
  mStuckReads = 0;
  mLastValues.clear();
  std::string message = "wait guard: " + std::to_string(reads) + " reads of " + where +
                        " returned " + HexOfWidth(access.value, access.width) + " with no progress";
  message += byTime ? " for " + std::to_string(elapsedUs) + " us of simulated time"
                    : " (no write, no new value)";
  throw WaitGuardTripped(message);
}

// ---- Current machine ----

Machine *CurrentMachine() { return gCurrentMachine; }

// Returns the old observer so the caller can put it back later.
AccessObserver *SetAccessObserver(AccessObserver *observer) {
  AccessObserver *previous = gAccessObserver;
  gAccessObserver = observer;
  return previous;
}

// The new machine is fully built before it becomes current, so if construction throws, the
// previous one stays in place. Nested scopes must end in reverse order for the saved pointers to
// be right.
ScopedMachine::ScopedMachine() : mMachine(std::make_unique<Machine>()), mPrevious(gCurrentMachine) {
  gCurrentMachine = mMachine.get();
}

// Runs before the owned machine is destroyed, so CurrentMachine() already gives the previous one
// when the observer hears of the destruction.
ScopedMachine::~ScopedMachine() { gCurrentMachine = mPrevious; }

}  // namespace sim
