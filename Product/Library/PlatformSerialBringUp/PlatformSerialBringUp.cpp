// Chipset and Super I/O set-up that the legacy console UARTs need before they answer.
#include "Product/Library/PlatformSerialBringUp/PlatformSerialBringUp.h"

#include <ModuleSettings.h>

#include "Product/Kit/IoLib.h"
#include "Product/Kit/MmioLib.h"
#include "Product/Kit/PciCf8Lib.h"

namespace {

// The sideband register bridge (bus 0, device 31, function 1); its BAR at 0x10 maps the
// sideband register space.
constexpr UINT32 SIDEBAND_BAR_CF8 =
    PciCf8ConfigAddress(PciAddress(PciBus{0}, PciDevice{31}, PciFunction{1}, 0x10));
static_assert(SIDEBAND_BAR_CF8 == 0x8000F910, "sideband bridge BAR");
constexpr UINT32 SIDEBAND_BAR_ADDRESS_MASK = 0xFFFFFF00;
constexpr UINT32 PCI_ABSENT_DWORD = 0xFFFFFFFF;

// Sideband target 0xEF, registers 0x2770 and 0x2774: the sideband copies of the LPC decode
// ranges and enables, which must agree with the LPC bridge for the cycles to be forwarded.
constexpr UINTN SIDEBAND_LPC_IO_DECODE = 0xEF2770;
constexpr UINTN SIDEBAND_LPC_IO_ENABLES = 0xEF2774;

// The LPC bridge (bus 0, device 31, function 0): decode ranges in the low 16 bits of the dword
// at 0x80, decode enables in the high 16 bits.
constexpr UINT32 LPC_IO_DECODE_CF8 =
    PciCf8ConfigAddress(PciAddress(PciBus{0}, PciDevice{31}, PciFunction{0}, 0x80));
static_assert(LPC_IO_DECODE_CF8 == 0x8000F880, "LPC bridge I/O decode dword");

// Super I/O configuration registers.
constexpr UINT8 SIO_LOGICAL_DEVICE_SELECT = 0x07;
constexpr UINT8 SIO_ACTIVATE = 0x30;
constexpr UINT8 SIO_BASE_HIGH = 0x60;
constexpr UINT8 SIO_BASE_LOW = 0x61;
constexpr UINT8 SIO_IRQ = 0x70;
constexpr UINT8 SIO_ACTIVE = 0x01;

constexpr UINT8 SIO_LDN_UART_A = 0x03;
constexpr UINT8 SIO_LDN_UART_B = 0x02;

struct SUPER_IO_CONFIG_PAIR {
  UINT8 Index;
  UINT8 Value;
};

// Logical device 3 at 0x3F8/IRQ 4, then logical device 2 at 0x2F8/IRQ 3, each activated last.
constexpr SUPER_IO_CONFIG_PAIR mSuperIoUartTable[] = {
    {SIO_LOGICAL_DEVICE_SELECT, SIO_LDN_UART_A},
    {SIO_BASE_HIGH, 0x03},
    {SIO_BASE_LOW, 0xF8},
    {SIO_IRQ, 0x04},
    {SIO_ACTIVATE, SIO_ACTIVE},
    {SIO_LOGICAL_DEVICE_SELECT, SIO_LDN_UART_B},
    {SIO_BASE_HIGH, 0x02},
    {SIO_BASE_LOW, 0xF8},
    {SIO_IRQ, 0x03},
    {SIO_ACTIVATE, SIO_ACTIVE},
};
static_assert(sizeof(mSuperIoUartTable) == 20, "ten index/value pairs");

void UpdateSideband32(UINTN Address, UINT32 ClearMask, UINT32 SetBits) {
  MmioWrite32(Address, (MmioRead32(Address) & ~ClearMask) | SetBits);
}

UINT8 ReadSuperIoActivation(UINT8 LogicalDevice) {
  IoWrite8(SUPER_IO_INDEX_PORT, SIO_LOGICAL_DEVICE_SELECT);
  IoWrite8(SUPER_IO_DATA_PORT, LogicalDevice);
  IoWrite8(SUPER_IO_INDEX_PORT, SIO_ACTIVATE);
  return IoRead8(SUPER_IO_DATA_PORT);
}

}  // namespace

EFI_STATUS PlatformSerialBringUp() {
  ProgramLpcSerialDecode();
  return EFI_SUCCESS;
}

void ProgramLpcSerialDecode() {
  // Raw mechanism #1 accesses: this runs alone, early in start-up, and leaves 0xCF8 as
  // written.
  IoWrite32(PCI_CONFIG_ADDRESS_PORT, SIDEBAND_BAR_CF8);
  const UINT32 SidebandBar = IoRead32(PCI_CONFIG_DATA_PORT);
  const UINT32 SidebandBase = SidebandBar & SIDEBAND_BAR_ADDRESS_MASK;

  // An absent bridge reads all ones and an unprogrammed BAR reads 0: an address derived from
  // either would land in unrelated memory, so the sideband copies are left alone then.
  if (SidebandBar != PCI_ABSENT_DWORD && SidebandBase != 0) {
    UpdateSideband32(UINTN(SidebandBase) + SIDEBAND_LPC_IO_DECODE, gSettings.LpcIoDecodeMask,
                     gSettings.LpcIoDecodeRanges & gSettings.LpcIoDecodeMask);
    UpdateSideband32(UINTN(SidebandBase) + SIDEBAND_LPC_IO_ENABLES, gSettings.LpcIoEnablesMask,
                     gSettings.LpcIoEnables & gSettings.LpcIoEnablesMask);
  }

  // The whole dword is replaced: both halves are this module's to set.
  IoWrite32(PCI_CONFIG_ADDRESS_PORT, LPC_IO_DECODE_CF8);
  IoWrite32(PCI_CONFIG_DATA_PORT,
            (UINT32(gSettings.LpcIoEnables) << 16) | gSettings.LpcIoDecodeRanges);

  InitializeSuperIoUarts();
}

void InitializeSuperIoUarts() {
  // Both activation bytes are read before either is tested.
  const UINT8 UartAActive = ReadSuperIoActivation(SIO_LDN_UART_A);
  const UINT8 UartBActive = ReadSuperIoActivation(SIO_LDN_UART_B);

  // An earlier boot stage that activated either UART owns the Super I/O set-up.
  if (UartAActive == SIO_ACTIVE || UartBActive == SIO_ACTIVE) {
    return;
  }

  for (const SUPER_IO_CONFIG_PAIR &Pair : mSuperIoUartTable) {
    IoWrite8(SUPER_IO_INDEX_PORT, Pair.Index);
    IoWrite8(SUPER_IO_DATA_PORT, Pair.Value);
  }
}
