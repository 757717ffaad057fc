// The PCI UART endpoint's configuration and where its registers decode.
#include "Simulation/SimulatedMachine/PciUart.h"

#include <stdexcept>

namespace sim {
namespace {

constexpr uint32_t SERIAL16550_CLASS = 0x070002;  // serial controller, 16550-compatible
constexpr uint8_t D0 = 0;

}  // namespace

void ShapePciUart(PciFunction &endpoint, const PciUartSetup &setup) {
  endpoint.SetIds(setup.vendor, setup.deviceId);
  endpoint.SetClassCode(SERIAL16550_CLASS);
  for (size_t bar = 0; bar < setup.bars.size(); ++bar) {
    const BarSetup &shape = setup.bars[bar];
    endpoint.ConfigureBar(unsigned(bar), shape.kind, shape.size, shape.address);
  }
  if (setup.pmcsrOffset) {
    endpoint.AddPowerManagement(*setup.pmcsrOffset, setup.powerState);
  }
}

std::optional<UartWindow> PciUartWindow(const PciFunction *function, unsigned bar) {
  if (function == nullptr) {
    return std::nullopt;
  }
  const BarKind kind = function->Bar(bar);
  const uint32_t address = function->BarAddress(bar);
  // The function answers only while it decodes the BAR's space and is powered (D0).
  const bool decodes = kind == BarKind::Io         ? function->IoDecode()
                       : kind == BarKind::Memory32 ? function->MemoryDecode()
                                                   : false;
  if (!decodes || function->PowerState() != D0 || address == 0) {
    return std::nullopt;
  }
  return UartWindow{kind == BarKind::Memory32 ? Space::Mmio : Space::Io, uint64_t(address)};
}

}  // namespace sim
