// The host side of a KCS system interface: the write phase that hands a request to the BMC,
// the read phase that takes its response, and the abort that brings the interface back to
// idle after an error. Plain freestanding code: the caller supplies port access and delays,
// so the same transfer runs on the CPU's I/O instructions in the driver and on a device model
// in host tests.
#pragma once

#include <Uefi/UefiBaseType.h>

// How one transfer reaches the interface. Read8/Write8 access an I/O port; Stall waits at least
// the given number of microseconds. Context is handed back unchanged.
struct KCS_PORT_IO {
  VOID *Context;
  UINT8 (*Read8)(VOID *Context, UINT16 Port);
  void (*Write8)(VOID *Context, UINT16 Port, UINT8 Value);
  void (*Stall)(VOID *Context, UINT32 Microseconds);
};

struct KCS_INTERFACE {
  KCS_PORT_IO Io;
  UINT16 DataPort;
  UINT16 StatusPort;      // the command register is written at the same address
  UINT32 WaitLimitUs;     // longest any single wait for IBF or OBF may stall; the status
                          // reads in between add their own time to it
  UINT32 PollIntervalUs;  // stall between two status reads while waiting
};

// A BMC on QEMU's extern link may take up to 4 s to answer before QEMU answers for it; the
// limit stays above that so that a slow BMC is heard out. Real BMCs answer within 5 s.
constexpr UINT32 KCS_DEFAULT_WAIT_LIMIT_US = 5'000'000;
constexpr UINT32 KCS_DEFAULT_POLL_INTERVAL_US = 10;

// No IPMI response is longer than this: two header bytes, the completion code and at most 255
// data bytes. A BMC that keeps sending past it is wedged in the read state.
constexpr UINTN KCS_MAX_RESPONSE_BYTES = 2 + 1 + 255;

// Where a transfer stopped.
enum class KCS_STEP : UINT8 {
  None = 0,
  WaitReady,   // before WRITE_START: the interface never cleared IBF
  WriteStart,  // after WRITE_START
  WriteData,   // after a request byte other than the last
  WriteEnd,    // after WRITE_END
  ReadPhase,   // waiting for the BMC to take the last byte and answer
  ReadByte,    // waiting for a response byte
  ReadEnd,     // waiting for the dummy byte that closes the response
  Overrun,     // more bytes than any IPMI response holds
};

struct KCS_TRANSFER_RESULT {
  EFI_STATUS Status;    // EFI_SUCCESS, EFI_TIMEOUT, EFI_DEVICE_ERROR or EFI_INVALID_PARAMETER
  UINTN Received;       // response bytes the BMC sent; those beyond the capacity are dropped
  KCS_STEP FailedAt;    // KCS_STEP::None on success
  UINT8 LastStatus;     // the status register as last read
  bool Recovered;       // the interface was not idle at the start and was aborted back to it
  UINT8 RecoveryCode;   // the status code the BMC gave during that abort
  bool Aborted;         // the abort sequence ran after the failure
  bool AbortCompleted;  // ... and the interface answered it and went back to idle
  UINT8 AbortCode;      // the status code the BMC gave during the abort
  UINT32 WaitedUs;      // time spent stalling in this transfer, the abort included
};

// Sends Request (at least 2 bytes: NetFn/LUN and command) and collects the response into
// Response, at most Capacity bytes. An interface found in another state than idle is aborted
// back to idle first. A wait that passes WaitLimitUs gives EFI_TIMEOUT; the interface in the
// error state, or in a state the sequence does not allow, gives EFI_DEVICE_ERROR. After either,
// the abort sequence runs (each of its waits bounded the same way) so that the next transfer
// can start from idle.
KCS_TRANSFER_RESULT KcsTransfer(const KCS_INTERFACE &Kcs, const UINT8 *Request, UINTN RequestSize,
                                UINT8 *Response, UINTN Capacity);
