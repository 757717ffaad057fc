// The debug console: two legacy 16550 UARTs driven as one, every byte going to both.
#include <ModuleSettings.h>

#include "Product/Kit/CmosLib.h"
#include "Product/Kit/PciCf8Lib.h"
#include "Product/Library/DualUartConsole/SerialPortLib.h"
#include "Product/Library/DualUartConsole/SerialRegisters.h"
#include "Product/Library/PlatformSerialBringUp/PlatformSerialBringUp.h"

namespace {

// CMOS byte whose bits 2:1 select the console baud rate.
constexpr UINT8 CMOS_CONSOLE_BAUD_INDEX = 0x6F;
constexpr UINT8 CONSOLE_BAUD_SELECT_MASK = 0x06;

// Indexed by (CMOS byte & 0x06) >> 1.
constexpr UINT32 mConsoleBaudRates[] = {115200, 57600, 19200, 9600};

// Bus 0, device 0, function 0, offset 0xFC: 4 marks an environment that needs stricter FIFO
// handling: the FIFOs are reset before a write, and a burst goes out only while IIR reports
// the FIFOs fully enabled.
constexpr UINT8 ENVIRONMENT_MARKER_STRICT_FIFO = 4;
constexpr UINT32 ENVIRONMENT_MARKER_OFFSET = 0xFC;

// FIFOs on with both FIFOs cleared, written as is on the strict path.
constexpr UINT8 STRICT_FIFO_RESET =
    B_UART_FCR_FIFOE | B_UART_FCR_RXFIFO_CLEAR | B_UART_FCR_TXFIFO_CLEAR;

constexpr UINTN DEFAULT_TX_FIFO_SIZE = 16;

constexpr UINT8 MSR_FLOW_LINES = B_UART_MSR_DSR | B_UART_MSR_CTS;

// A console wait gives up after the time of this many characters at the divisor in use, so
// that a debug UART which never drains, or a peer that never lets it send, costs a line of
// text instead of the boot. That is many FIFOs' worth: a slow baud with a full FIFO drains
// well inside it.
constexpr UINT32 WAIT_LIMIT_CHARACTERS = 512;
// One character (start, 8 data, stop: 10 bits) at divisor 1 lasts 10 / 115200 s, about 87 us;
// one register read costs at least a microsecond on the legacy I/O bus, so 87 polls per
// divisor step cover at least a character time.
constexpr UINT32 POLLS_PER_CHARACTER_PER_DIVISOR = 87;
// Used by writes before the console is initialized: the slowest rate of the baud table.
constexpr UINT32 SLOWEST_CONSOLE_DIVISOR = UART_MAX_BAUD_RATE / 9600;

UINT32 mConsoleDivisor = 0;

UINT64 WaitLimit(UINT32 Divisor) {
  if (Divisor == 0) {
    Divisor = SLOWEST_CONSOLE_DIVISOR;
  }
  return UINT64(Divisor) * POLLS_PER_CHARACTER_PER_DIVISOR * WAIT_LIMIT_CHARACTERS;
}

// TRUE once (LSR & Mask) == Mask; FALSE when the wait limit passes first.
BOOLEAN WaitForLineStatus(UINT64 Base, UINT8 Mask, UINT32 Divisor) {
  for (UINT64 Polls = WaitLimit(Divisor); Polls > 0; --Polls) {
    if ((SerialRegisterRead(Base, R_UART_LSR) & Mask) == Mask) {
      return TRUE;
    }
  }
  return FALSE;
}

// Everything handed to the UART has left the shift register.
BOOLEAN WaitForTransmitterIdle(UINT64 Base, UINT32 Divisor) {
  return WaitForLineStatus(Base, B_UART_LSR_TX_IDLE, Divisor);
}

BOOLEAN WaitForTransmitterEmpty(UINT64 Base) {
  return WaitForLineStatus(Base, B_UART_LSR_TEMT, mConsoleDivisor);
}

BOOLEAN WaitForTransmitAllowed(UINT64 Base) {
  for (UINT64 Polls = WaitLimit(mConsoleDivisor); Polls > 0; --Polls) {
    if (SerialTransmitAllowed(Base)) {
      return TRUE;
    }
  }
  return FALSE;
}

UINT32 ConsoleDivisor(UINT8 BaudSelect) {
  const UINT32 Baud = mConsoleBaudRates[(BaudSelect & CONSOLE_BAUD_SELECT_MASK) >> 1];
  return UART_MAX_BAUD_RATE / Baud;
}

// Leaves a UART that already has the wanted line settings and divisor as it is, so that a
// console another boot stage set up keeps its FIFO and modem control state.
void InitializeConsoleUart(UINT64 Base, UINT32 Divisor) {
  const UINT8 LineControl = gSettings.SerialLineControl & B_UART_LCR_LINE_SETTINGS;
  BOOLEAN SetUp = (SerialRegisterRead(Base, R_UART_LCR) & B_UART_LCR_LINE_SETTINGS) == LineControl;

  // The divisor latch is readable only while DLAB is set.
  SerialRegisterWrite(Base, R_UART_LCR, SerialRegisterRead(Base, R_UART_LCR) | B_UART_LCR_DLAB);
  UINT32 Current = UINT32(SerialRegisterRead(Base, R_UART_DLM)) << 8;
  Current |= SerialRegisterRead(Base, R_UART_DLL);
  SerialRegisterWrite(Base, R_UART_LCR,
                      SerialRegisterRead(Base, R_UART_LCR) & UINT8(~B_UART_LCR_DLAB));

  SetUp = SetUp && Current == Divisor;
  if (SetUp) {
    return;
  }

  // Changing the divisor under a byte in flight would garble it. The byte in flight is
  // clocked by the old divisor; a transmitter that never drains is reprogrammed anyway.
  WaitForTransmitterIdle(Base, Current > Divisor ? Current : Divisor);

  SerialRegisterWrite(Base, R_UART_LCR, B_UART_LCR_DLAB);
  SerialRegisterWrite(Base, R_UART_DLM, UINT8(Divisor >> 8));
  SerialRegisterWrite(Base, R_UART_DLL, UINT8(Divisor & 0xFF));
  SerialRegisterWrite(Base, R_UART_LCR, LineControl);
  SerialRegisterWrite(Base, R_UART_FCR, 0x00);
  SerialRegisterWrite(Base, R_UART_FCR, gSettings.SerialFifoControl & B_UART_FCR_WRITABLE_SETTINGS);
  // DTR, RTS, OUT1, OUT2 and loopback off.
  SerialRegisterWrite(Base, R_UART_MCR, 0x00);
}

UINTN ConsoleBurstSize() {
  if ((gSettings.SerialFifoControl & B_UART_FCR_FIFOE) == 0) {
    return 1;
  }
  if ((gSettings.SerialFifoControl & B_UART_FCR_FIFO64) != 0) {
    // A size of 0 would make every burst empty and the write loop forever.
    return gSettings.SerialExtendedTxFifoSize != 0 ? gSettings.SerialExtendedTxFifoSize : 1;
  }
  return DEFAULT_TX_FIFO_SIZE;
}

}  // namespace

BOOLEAN SerialTransmitAllowed(UINT64 Base) {
  if (!gSettings.SerialHardwareFlowControl) {
    return TRUE;
  }
  const UINT8 Lines = SerialRegisterRead(Base, R_UART_MSR) & MSR_FLOW_LINES;
  if (gSettings.SerialDetectCable) {
    // A cable must be present (DSR) and the peer ready (CTS).
    return Lines == MSR_FLOW_LINES;
  }
  // Without cable detection, only a present peer that holds CTS low stops transmission.
  return Lines != B_UART_MSR_DSR;
}

EFI_STATUS SerialConsoleInitialize() {
  const EFI_STATUS Status = PlatformSerialBringUp();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (LocateSerialRegisterBase() == 0) {
    return EFI_DEVICE_ERROR;
  }

  const UINT32 Divisor = ConsoleDivisor(CmosRead8(CMOS_CONSOLE_BAUD_INDEX));
  mConsoleDivisor = Divisor;
  InitializeConsoleUart(CONSOLE_UART0_BASE, Divisor);
  InitializeConsoleUart(CONSOLE_UART1_BASE, Divisor);
  return EFI_SUCCESS;
}

UINTN SerialConsoleWrite(const UINT8 *Buffer, UINTN Count) {
  if (Buffer == nullptr) {
    return 0;
  }
  const UINT64 Located = LocateSerialRegisterBase();
  if (Located == 0) {
    return 0;
  }
  const BOOLEAN StrictFifo =
      PciRead8(PciAddress(PciBus{0}, PciDevice{0}, PciFunction{0}, ENVIRONMENT_MARKER_OFFSET)) ==
      ENVIRONMENT_MARKER_STRICT_FIFO;

  if (Count == 0) {
    // Flush: everything sent on both UARTs, and both peers ready for more.
    // A wait that gives up ends the flush; the result is 0 either way.
    static_cast<void>(WaitForTransmitterIdle(CONSOLE_UART0_BASE, mConsoleDivisor) &&
                      WaitForTransmitterIdle(CONSOLE_UART1_BASE, mConsoleDivisor) &&
                      WaitForTransmitAllowed(CONSOLE_UART0_BASE) &&
                      WaitForTransmitAllowed(CONSOLE_UART1_BASE));
    return 0;
  }

  const UINTN Burst = ConsoleBurstSize();
  if (StrictFifo) {
    SerialRegisterWrite(Located, R_UART_FCR, STRICT_FIFO_RESET);
  }

  const UINT8 *Next = Buffer;
  UINTN Remaining = Count;
  while (Remaining > 0) {
    const UINT64 Base = LocateSerialRegisterBase();
    if (Base == 0) {
      return 0;
    }
    // Bursts rely on the transmit FIFO; without it (or, on the strict path, without both FIFO
    // status bits) a burst would overrun the holding register. With the FIFOs configured off
    // a burst is one byte, which the holding register takes after the TEMT waits, so a UART
    // reporting no FIFO is what that setting expects, not a reason to drop the text.
    const UINT8 Fifo = SerialRegisterRead(Base, R_UART_IIR) & B_UART_IIR_FIFO_STATUS;
    const BOOLEAN FifosConfigured = (gSettings.SerialFifoControl & B_UART_FCR_FIFOE) != 0;
    if ((FifosConfigured && Fifo == 0) || (StrictFifo && Fifo != B_UART_IIR_FIFO_STATUS)) {
      return 0;
    }

    // With both transmitters empty, a whole burst fits in each FIFO without polling LSR. A
    // transmitter that does not empty in time drops the rest of the text, on both UARTs.
    if (!WaitForTransmitterEmpty(CONSOLE_UART0_BASE) ||
        !WaitForTransmitterEmpty(CONSOLE_UART1_BASE)) {
      return 0;
    }

    for (UINTN Sent = 0; Sent < Burst && Remaining > 0; ++Sent, --Remaining, ++Next) {
      UINT64 Polls = WaitLimit(mConsoleDivisor);
      while (!SerialTransmitAllowed(CONSOLE_UART0_BASE) &&
             !SerialTransmitAllowed(CONSOLE_UART1_BASE)) {
        if (--Polls == 0) {
          return 0;
        }
      }
      SerialRegisterWrite(CONSOLE_UART0_BASE, R_UART_THR, *Next);
      SerialRegisterWrite(CONSOLE_UART1_BASE, R_UART_THR, *Next);
    }
  }
  return Count;
}

void SerialConsoleResetState() { mConsoleDivisor = 0; }
