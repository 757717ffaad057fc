// The harness's own hardware access: port I/O, CMOS, the two legacy UARTs, the QEMU debug
// console that carries the verdicts, and the QEMU exit device. Kept apart from the driver's
// seam on purpose, so that a fault in the driver's primitives cannot hide itself here.
#pragma once

#include <Uefi/UefiBaseType.h>

UINT8 PortIn8(UINT16 Port);
void PortOut8(UINT16 Port, UINT8 Value);
void PortOut32(UINT16 Port, UINT32 Value);

UINT32 PortIn32(UINT16 Port);

// A PCI configuration dword through mechanism #1, with 0xCF8 put back afterwards: the
// driver's last address stays latched for the check that reads it.
UINT32 PciConfigRead32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register);
void PciConfigWrite32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register, UINT32 Value);
constexpr UINT16 PCI_ADDRESS_PORT = 0xCF8;

// EFLAGS.IF.
bool InterruptsEnabled();

// CMOS: index on port 0x70, data on port 0x71.
UINT8 CmosRead(UINT8 Index);
void CmosWrite(UINT8 Index, UINT8 Value);

// 16550 register offsets and the bits the harness reads.
constexpr UINT16 COM1_BASE = 0x3F8;
constexpr UINT16 COM2_BASE = 0x2F8;
constexpr UINT16 SERIAL_PORTS[] = {COM1_BASE, COM2_BASE};
constexpr UINT16 UART_THR = 0;  // DLL with LCR.DLAB
constexpr UINT16 UART_IER = 1;  // DLM with LCR.DLAB
constexpr UINT16 UART_IIR = 2;  // FCR when written
constexpr UINT16 UART_LCR = 3;
constexpr UINT16 UART_MCR = 4;
constexpr UINT16 UART_LSR = 5;
constexpr UINT16 UART_MSR = 6;
constexpr UINT8 LCR_DLAB = 0x80;
constexpr UINT8 LSR_THRE = 0x20;

struct UART_STATE {
  UINT8 Lcr;
  UINT16 Divisor;
  UINT8 Mcr;
  UINT8 Iir;
  UINT8 Msr;
};

// Reads LCR, the divisor latch (DLAB set and cleared again, LCR restored), MCR, IIR and MSR.
UART_STATE UartReadState(UINT16 Base);
// Programs LCR, the divisor, FCR and MCR, as a firmware that ran before the driver might.
void UartProgram(UINT16 Base, UINT8 Lcr, UINT16 Divisor, UINT8 Fcr, UINT8 Mcr);
// Writes text to the UART's transmitter (DLAB must be clear).
void UartWriteText(UINT16 Base, const CHAR8 *Text);

// The QEMU debug console (isa-debugcon at port 0x402): verdicts and facts for the runner.
constexpr UINT16 DEBUG_CONSOLE_PORT = 0x402;
void Say(const CHAR8 *Text);
void SayHex(UINT64 Value);  // 0x-prefixed, upper case, no leading zeros
void SayDec(UINT64 Value);
void SayByte(UINT8 Value);  // two hex digits

// The QEMU exit device (isa-debug-exit at 0xF4): QEMU leaves with (Code << 1) | 1.
constexpr UINT16 DEBUG_EXIT_PORT = 0xF4;
void QemuExit(UINT8 Code);
