// PCI configuration mechanism #1.
//
// Port 0xCF8 is shared by everything that touches configuration space, interrupt handlers
// included, so each operation disables interrupts, saves 0xCF8, does its one data access and
// puts 0xCF8 back before interrupts return to the state they were in.
#include "Product/Kit/PciCf8Lib.h"

#include "Product/Kit/BaseLib.h"
#include "Product/Kit/DebugLib.h"
#include "Product/Kit/IoLib.h"

namespace {

// Bits that may be set in a PCI_ADDRESS: register 7:0, function 14:12, device 19:15,
// bus 27:20. Mask adds the alignment bits of the access width.
#define ASSERT_INVALID_PCI_ADDRESS(Address, Mask) ASSERT(((Address) & (~0xffff0ff | (Mask))) == 0)

// Saved: the interrupt flag in bit 32, 0xCF8's old value in bits 31:0. One copy for all.
UINT64 SelectConfigAddress(UINT64 Address);
void RestoreConfigAddress(UINT64 Saved);
// Runs one data-port access with interrupts off and 0xCF8 restored afterwards.
template <typename Access>
auto WithConfigAddress(UINT64 Address, Access DataAccess) {
  const UINT64 Saved = SelectConfigAddress(Address);
  auto Result = DataAccess();
  RestoreConfigAddress(Saved);
  return Result;
}

}  // namespace

UINT8 PciRead8(UINT64 Address) {
  ASSERT_INVALID_PCI_ADDRESS(Address, 0);
  return WithConfigAddress(Address, [Address] {
    return IoRead8(PCI_CONFIG_DATA_PORT + static_cast<UINT16>(Address & 3));
  });
}

UINT16 PciRead16(UINT64 Address) {
  ASSERT_INVALID_PCI_ADDRESS(Address, 1);
  return WithConfigAddress(Address, [Address] {
    return IoRead16(PCI_CONFIG_DATA_PORT + static_cast<UINT16>(Address & 2));
  });
}

UINT32 PciRead32(UINT64 Address) {
  ASSERT_INVALID_PCI_ADDRESS(Address, 3);
  return WithConfigAddress(Address, [] { return IoRead32(PCI_CONFIG_DATA_PORT); });
}

UINT32 PciWrite32(UINT64 Address, UINT32 Value) {
  ASSERT_INVALID_PCI_ADDRESS(Address, 3);
  return WithConfigAddress(Address, [Value] { return IoWrite32(PCI_CONFIG_DATA_PORT, Value); });
}

UINT16 PciOr16(UINT64 Address, UINT16 OrData) {
  ASSERT_INVALID_PCI_ADDRESS(Address, 1);
  return WithConfigAddress(Address, [Address, OrData] {
    return IoOr16(PCI_CONFIG_DATA_PORT + static_cast<UINT16>(Address & 2), OrData);
  });
}

UINT16 PciAnd16(UINT64 Address, UINT16 AndData) {
  ASSERT_INVALID_PCI_ADDRESS(Address, 1);
  return WithConfigAddress(Address, [Address, AndData] {
    return IoAnd16(PCI_CONFIG_DATA_PORT + static_cast<UINT16>(Address & 2), AndData);
  });
}

namespace {

UINT64 SelectConfigAddress(UINT64 Address) {
  const BOOLEAN InterruptState = SaveAndDisableInterrupts();
  const UINT32 SavedAddress = IoRead32(PCI_CONFIG_ADDRESS_PORT);
  IoWrite32(PCI_CONFIG_ADDRESS_PORT, PciCf8ConfigAddress(Address));
  return UINT64(InterruptState) << 32 | SavedAddress;
}

void RestoreConfigAddress(UINT64 Saved) {
  IoWrite32(PCI_CONFIG_ADDRESS_PORT, UINT32(Saved));
  SetInterruptState(BOOLEAN(Saved >> 32));
}

}  // namespace
