// 16550 register indexes and bits. Shared by the console and by the simulated UART model.
#pragma once

#include <Uefi/UefiBaseType.h>

// Register indexes (multiplied by SerialRegisterStride to get the offset from the base).
constexpr UINTN R_UART_THR = 0;  // write; DLL with LCR.DLAB
constexpr UINTN R_UART_RBR = 0;  // read
constexpr UINTN R_UART_DLL = 0;
constexpr UINTN R_UART_IER = 1;  // DLM with LCR.DLAB
constexpr UINTN R_UART_DLM = 1;
constexpr UINTN R_UART_IIR = 2;  // read
constexpr UINTN R_UART_FCR = 2;  // write
constexpr UINTN R_UART_LCR = 3;
constexpr UINTN R_UART_MCR = 4;
constexpr UINTN R_UART_LSR = 5;
constexpr UINTN R_UART_MSR = 6;
constexpr UINTN R_UART_SCR = 7;

constexpr UINT8 B_UART_LCR_DLAB = 0x80;
constexpr UINT8 B_UART_LCR_BREAK = 0x40;
constexpr UINT8 B_UART_LCR_LINE_SETTINGS = 0x3F;  // word length, stop bits, parity

constexpr UINT8 B_UART_LSR_DR = 0x01;
constexpr UINT8 B_UART_LSR_THRE = 0x20;  // transmit holding register / FIFO empty
constexpr UINT8 B_UART_LSR_TEMT = 0x40;  // holding register and shift register empty
constexpr UINT8 B_UART_LSR_TX_IDLE = B_UART_LSR_THRE | B_UART_LSR_TEMT;

constexpr UINT8 B_UART_MSR_CTS = 0x10;
constexpr UINT8 B_UART_MSR_DSR = 0x20;
constexpr UINT8 B_UART_MSR_DCD = 0x80;

constexpr UINT8 B_UART_IIR_FIFO_STATUS = 0xC0;  // 0xC0: FIFOs enabled and working

constexpr UINT8 B_UART_FCR_FIFOE = 0x01;
constexpr UINT8 B_UART_FCR_RXFIFO_CLEAR = 0x02;
constexpr UINT8 B_UART_FCR_TXFIFO_CLEAR = 0x04;
constexpr UINT8 B_UART_FCR_FIFO64 = 0x20;
constexpr UINT8 B_UART_FCR_WRITABLE_SETTINGS = B_UART_FCR_FIFOE | B_UART_FCR_FIFO64;

constexpr UINT8 B_UART_MCR_DTR = 0x01;
constexpr UINT8 B_UART_MCR_RTS = 0x02;
constexpr UINT8 B_UART_MCR_LOOP = 0x10;

// The 16550's input clock divided by 16: the baud rate at divisor 1.
constexpr UINT32 UART_MAX_BAUD_RATE = 115200;
