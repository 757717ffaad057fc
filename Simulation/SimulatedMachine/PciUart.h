// A PCI UART endpoint: a 16550 whose registers appear at the address in one of the function's
// BARs while the function decodes that space (command bit 0 for an I/O BAR, bit 1 for memory),
// is in D0 and the BAR holds a non-zero address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Simulation/SimulatedMachine/PciFunction.h"

namespace sim {

struct BarSetup {
  BarKind kind = BarKind::Unimplemented;
  uint32_t size = 0;
  uint32_t address = 0;  // initial address bits
};

struct PciUartSetup {
  std::string name = "PCIUART";
  uint16_t vendor = 0x1E51;
  uint16_t deviceId = 0x0001;
  std::vector<BarSetup> bars = {{BarKind::Io, 8, 0}};
  unsigned uartBar = 0;
  uint32_t stride = 1;
  std::optional<uint16_t> pmcsrOffset;
  uint8_t powerState = 0;
};

// Where a UART's registers answer.
struct UartWindow {
  Space space;
  uint64_t base;
};

// Gives an endpoint the UART's identity, its BARs and power management.
void ShapePciUart(PciFunction &endpoint, const PciUartSetup &setup);
// Where the UART behind `bar` answers now: nowhere while the function is absent, does not
// decode the BAR's space, is not in D0 or the BAR is 0.
std::optional<UartWindow> PciUartWindow(const PciFunction *function, unsigned bar);

}  // namespace sim
