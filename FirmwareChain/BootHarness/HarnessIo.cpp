/*
 * Reaches legacy x86 devices through inline-assembly port instructions, on which the PCI, CMOS,
 * UART and console routines build. PCI configuration and CMOS access select a register through one
 * port and move data through another, so the selecting write must come first. The UART routines
 * add register offsets to a base port, and two of those offsets change meaning with DLAB. The
 * number printers format into a stack buffer and hand it to Say.
 */
#include "FirmwareChain/BootHarness/HarnessIo.h"

UINT8 PortIn8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

void PortOut8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port));
}

void PortOut32(UINT16 Port, UINT32 Value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port));
}

UINT32 PortIn32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

namespace {
constexpr UINT16 PCI_DATA_PORT = 0xCFC;

UINT32 PciConfigAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) {
  // Bit 31 enables the configuration cycle; the mask selects the dword containing Register. Bus 0,
  // device 31, function 0, register 0x80 gives 0x8000F880.
  return 0x80000000U | static_cast<UINT32>(Bus) << 16 | static_cast<UINT32>(Device) << 11 |
         static_cast<UINT32>(Function) << 8 | (Register & 0xFCU);
}
}  // namespace

UINT32 PciConfigRead32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) {
  UINT32 Saved = PortIn32(PCI_ADDRESS_PORT);
  PortOut32(PCI_ADDRESS_PORT, PciConfigAddress(Bus, Device, Function, Register));
  UINT32 Value = PortIn32(PCI_DATA_PORT);
  PortOut32(PCI_ADDRESS_PORT, Saved);
  return Value;
}

void PciConfigWrite32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register, UINT32 Value) {
  UINT32 Saved = PortIn32(PCI_ADDRESS_PORT);
  PortOut32(PCI_ADDRESS_PORT, PciConfigAddress(Bus, Device, Function, Register));
  PortOut32(PCI_DATA_PORT, Value);
  PortOut32(PCI_ADDRESS_PORT, Saved);
}

bool InterruptsEnabled() {
  UINT64 Flags;
  // RFLAGS can only be read through the stack; bit 9 (0x200) is IF.
  __asm__ __volatile__("pushfq\n\tpopq %0" : "=r"(Flags) : : "memory");
  return (Flags & 0x200) != 0;
}

namespace {
constexpr UINT16 CMOS_INDEX_PORT = 0x70;
constexpr UINT16 CMOS_DATA_PORT = 0x71;
}  // namespace

UINT8 CmosRead(UINT8 Index) {
  PortOut8(CMOS_INDEX_PORT, Index);
  return PortIn8(CMOS_DATA_PORT);
}

void CmosWrite(UINT8 Index, UINT8 Value) {
  PortOut8(CMOS_INDEX_PORT, Index);
  PortOut8(CMOS_DATA_PORT, Value);
}

UART_STATE UartReadState(UINT16 Base) {
  UART_STATE State;
  State.Lcr = PortIn8(Base + UART_LCR);
  // With DLAB set, offsets 0 and 1 reach the divisor latch instead of the data and
  // interrupt-enable registers.
  PortOut8(Base + UART_LCR, State.Lcr | LCR_DLAB);
  State.Divisor = static_cast<UINT16>(PortIn8(Base + UART_IER) << 8 | PortIn8(Base + UART_THR));
  PortOut8(Base + UART_LCR, State.Lcr);
  State.Mcr = PortIn8(Base + UART_MCR);
  State.Iir = PortIn8(Base + UART_IIR);
  State.Msr = PortIn8(Base + UART_MSR);
  return State;
}

void UartProgram(UINT16 Base, UINT8 Lcr, UINT16 Divisor, UINT8 Fcr, UINT8 Mcr) {
  PortOut8(Base + UART_LCR, LCR_DLAB);
  PortOut8(Base + UART_IER, static_cast<UINT8>(Divisor >> 8));
  PortOut8(Base + UART_THR, static_cast<UINT8>(Divisor & 0xFF));
  // Masking bit 7 keeps DLAB clear whatever the caller passes, so offset 0 is the transmitter
  // again for UartWriteText.
  PortOut8(Base + UART_LCR, Lcr & 0x7F);
  PortOut8(Base + UART_IIR, Fcr);
  PortOut8(Base + UART_MCR, Mcr);
}

void UartWriteText(UINT16 Base, const CHAR8 *Text) {
  for (; *Text != '\0'; Text++) {
    // QEMU's UART empties its transmitter at once; the bound only keeps a wedged device
    // from hanging the run.
    for (UINT32 Poll = 0; Poll < 100000 && (PortIn8(Base + UART_LSR) & LSR_THRE) == 0; Poll++) {
    }
    // Also reached when the poll bound runs out, so the byte is then written without THRE set.
    PortOut8(Base + UART_THR, static_cast<UINT8>(*Text));
  }
}

void Say(const CHAR8 *Text) {
  for (; *Text != '\0'; Text++) {
    PortOut8(DEBUG_CONSOLE_PORT, static_cast<UINT8>(*Text));
  }
}

void SayHex(UINT64 Value) {
  // Room for "0x", 16 digits and the terminator; digits fill from the end, lowest first.
  CHAR8 Digits[19];
  Digits[18] = '\0';
  UINTN At = 18;
  // Testing after the first digit makes zero print as 0x0.
  do {
    Digits[--At] = "0123456789ABCDEF"[Value & 0xF];
    Value >>= 4;
  } while (Value != 0);
  Digits[--At] = 'x';
  Digits[--At] = '0';
  Say(&Digits[At]);
}

void SayDec(UINT64 Value) {
  // The largest UINT64, 18446744073709551615, has 20 digits, plus the terminator.
  CHAR8 Digits[21];
  Digits[20] = '\0';
  UINTN At = 20;
  do {
    Digits[--At] = static_cast<CHAR8>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  Say(&Digits[At]);
}

void SayByte(UINT8 Value) {
  CHAR8 Digits[3] = {"0123456789ABCDEF"[Value >> 4], "0123456789ABCDEF"[Value & 0xF], '\0'};
  Say(Digits);
}

void QemuExit(UINT8 Code) { PortOut32(DEBUG_EXIT_PORT, Code); }
