// The Super I/O's configuration registers, global and per logical device.
#include "Simulation/SimulatedMachine/SuperIo.h"

#include <cstdio>

#include "Simulation/SimulatedMachine/MachineInternal.h"

namespace sim {

// A device register that was never set reads 0. The lookups use find, so reading adds no entries
// to the maps.
uint8_t SuperIo::Register(uint8_t device, uint8_t reg) const {
  if (reg < FIRST_DEVICE_REGISTER) {
    return mGlobal[reg];
  }
  const auto found = mDevices.find(device);
  if (found == mDevices.end()) {
    return 0;
  }
  const auto value = found->second.find(reg);
  return value == found->second.end() ? 0 : value->second;
}

void SuperIo::SetRegister(uint8_t device, uint8_t reg, uint8_t value) {
  if (reg < FIRST_DEVICE_REGISTER) {
    mGlobal[reg] = value;
  } else {
    mDevices[device][reg] = value;
  }
}

uint8_t SuperIo::BusRead(uint16_t port) {
  if (port == INDEX_PORT) {
    return mIndex;
  }
  return Register(Selected(), mIndex);
}

void SuperIo::BusWrite(uint16_t port, uint8_t value) {
  if (port == INDEX_PORT) {
    mIndex = value;
    return;
  }
  // Logged before the register changes, so a write to 0x07 records the device selected until then:
  // switching from device 0 to 4 logs device 0, and the next data write logs device 4.
  mWrites.push_back(Write{mIndex, value, Selected()});
  SetRegister(Selected(), mIndex, value);
}

std::string SuperIo::RegisterName(uint16_t port) const {
  if (port == INDEX_PORT) {
    return "INDEX";
  }
  char text[24];
  if (mIndex < FIRST_DEVICE_REGISTER) {
    std::snprintf(text, sizeof text, "DATA[0x%02X]", mIndex);
  } else {
    std::snprintf(text, sizeof text, "DATA[ld%u:0x%02X]", Selected(), mIndex);
  }
  return text;
}

Region SuperIo::BusRegion() {
  Region region("SIO", Space::Io, DecodeOrder::Legacy, INDEX_PORT, 2, Lanes::ByteLanes);
  // The flag is read on each call, so SetAbsent() also affects a region already handed out. The
  // index and registers keep their values meanwhile.
  region.accepts = [this](uint64_t, unsigned, bool) { return !mAbsent; };
  RouteToPorts(region, *this);
  return region;
}

}  // namespace sim
