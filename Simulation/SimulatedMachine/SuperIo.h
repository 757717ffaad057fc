// The Super I/O configuration port pair. Registers below 0x30 are global (0x07 selects the
// logical device); 0x30 and up belong to the selected logical device.
//
// The ports and register numbers restate the ones the bring-up programs, on purpose: this is
// an independent model of the chip, written from its register map, so a wrong number in the
// product shows up as a failed test instead of agreeing with itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Simulation/SimulatedMachine/AddressMap.h"

namespace sim {

class SuperIo {
 public:
  static constexpr uint16_t INDEX_PORT = 0x4E;
  static constexpr uint16_t DATA_PORT = 0x4F;
  static constexpr uint8_t LOGICAL_DEVICE_SELECT = 0x07;
  static constexpr uint8_t FIRST_DEVICE_REGISTER = 0x30;
  static constexpr uint8_t ACTIVATE = 0x30;  // bit 0: the logical device decodes
  static constexpr uint8_t ACTIVE = 0x01;
  static constexpr uint8_t IO_BASE_HIGH = 0x60;
  static constexpr uint8_t IO_BASE_LOW = 0x61;
  static constexpr uint8_t IRQ = 0x70;

  struct Write {
    uint8_t index;  // register the data write went to
    uint8_t value;
    uint8_t device;  // logical device selected at the time
  };

  // Test face.
  uint8_t Selected() const { return mGlobal[LOGICAL_DEVICE_SELECT]; }
  uint8_t Index() const { return mIndex; }
  uint8_t Register(uint8_t device, uint8_t reg) const;  // reg >= 0x30: per device; else global
  void SetRegister(uint8_t device, uint8_t reg, uint8_t value);
  bool Active(uint8_t device) const { return Register(device, ACTIVATE) & ACTIVE; }
  uint16_t IoBase(uint8_t device) const {
    return uint16_t(Register(device, IO_BASE_HIGH) << 8 | Register(device, IO_BASE_LOW));
  }
  uint8_t Irq(uint8_t device) const { return Register(device, IRQ); }
  // Every data-port write, in order.
  const std::vector<Write> &Writes() const { return mWrites; }
  // Absent: nothing answers at 0x4E/0x4F (reads 0xFF, writes are lost, both unclaimed).
  void SetAbsent(bool absent) { mAbsent = absent; }
  bool Absent() const { return mAbsent; }

  // Bus face.
  uint8_t BusRead(uint16_t port);
  void BusWrite(uint16_t port, uint8_t value);
  std::string RegisterName(uint16_t port) const;
  // The index/data pair, byte-wide, while the chip is present.
  Region BusRegion();

 private:
  uint8_t mIndex = 0;
  uint8_t mGlobal[FIRST_DEVICE_REGISTER] = {};
  std::map<uint8_t, std::map<uint8_t, uint8_t>> mDevices;
  std::vector<Write> mWrites;
  bool mAbsent = false;
};

}  // namespace sim
