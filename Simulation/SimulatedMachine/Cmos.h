// The 128-byte CMOS RAM behind ports 0x70 (index, bit 7 = NMI mask) and 0x71 (data).
#pragma once

#include <cstdint>
#include <string>

#include "Simulation/SimulatedMachine/AddressMap.h"

namespace sim {

class Cmos {
 public:
  static constexpr uint16_t INDEX_PORT = 0x70;
  static constexpr uint16_t DATA_PORT = 0x71;
  static constexpr uint8_t OFFSET_MASK = 0x7F;  // 128 bytes
  static constexpr uint8_t NMI_MASK = 0x80;     // bit 7 of an index write

  // Test face.
  uint8_t Read(uint8_t offset) const { return mBytes[offset & OFFSET_MASK]; }
  void Write(uint8_t offset, uint8_t value) { mBytes[offset & OFFSET_MASK] = value; }
  uint8_t Index() const { return mIndex; }       // last offset written to port 0x70
  bool NmiMasked() const { return mNmiMasked; }  // bit 7 of the last index write

  // Bus face.
  uint8_t BusRead(uint16_t port);
  void BusWrite(uint16_t port, uint8_t value);
  std::string RegisterName(uint16_t port) const;  // "INDEX", "DATA[0x6F]"
  // The index/data pair, byte-wide.
  Region BusRegion();

 private:
  uint8_t mBytes[128] = {};
  uint8_t mIndex = 0;
  bool mNmiMasked = false;
};

}  // namespace sim
