// The KCS system interface as the host sees it: two I/O ports, the status register's bits and
// the control codes. Shared by the transport and by the device model its tests run against.
#pragma once

#include <Uefi/UefiBaseType.h>

// QEMU's isa-ipmi-kcs sits at 0xCA2 unless told otherwise; most server boards use the same.
constexpr UINT16 KCS_DEFAULT_DATA_PORT = 0xCA2;
// Reading this port gives the status register; writing it gives the command register.
constexpr UINT16 KCS_DEFAULT_STATUS_PORT = 0xCA3;

// Status register.
constexpr UINT8 KCS_STATUS_OBF = 0x01;  // output buffer full: a byte for the host in DATA_OUT
constexpr UINT8 KCS_STATUS_IBF = 0x02;  // input buffer full: the BMC has not taken the last write
constexpr UINT8 KCS_STATUS_STATE_SHIFT = 6;
constexpr UINT8 KCS_STATUS_STATE_MASK = 0xC0;

enum class KCS_STATE : UINT8 {
  Idle = 0,
  Read = 1,   // the BMC has response bytes for the host
  Write = 2,  // the BMC takes request bytes
  Error = 3,
};

constexpr KCS_STATE KcsStateOf(UINT8 Status) {
  return static_cast<KCS_STATE>((Status & KCS_STATUS_STATE_MASK) >> KCS_STATUS_STATE_SHIFT);
}

// Control codes. The first three go to the command register; READ goes to the data register,
// where it acknowledges the response byte just taken.
constexpr UINT8 KCS_CONTROL_GET_STATUS_ABORT = 0x60;
constexpr UINT8 KCS_CONTROL_WRITE_START = 0x61;
constexpr UINT8 KCS_CONTROL_WRITE_END = 0x62;
constexpr UINT8 KCS_CONTROL_READ = 0x68;

// The byte written to the data register during an abort, which makes the BMC answer with its
// status code.
constexpr UINT8 KCS_ABORT_DATA_BYTE = 0x00;
