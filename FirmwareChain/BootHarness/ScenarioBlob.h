// \Scenarios.bin: the scenarios of the shared folder Scenarios/, compiled by the runner
// (FirmwareChain/Qemu/scenario_blob.py) into a fixed layout that the harness reads without a
// JSON parser. All numbers little-endian.
//
//   header (24 bytes): "QSCN", UINT16 version (2), UINT16 header size (24), UINT32 total size,
//                      UINT16 record count, UINT16 record size (272), UINT32 CRC-32 of the
//                      whole file with this field zero, UINT32 zero
//   record (272 bytes, one a scenario, in the order the harness runs them):
//     0 CHAR8 name[32] (NUL-terminated, A-Z a-z 0-9 _ . -)   32 UINT32 flags (SCENARIO_FLAG_*)
//    36 UINT32 mask HOB   40 UINT32 CMOS mask   44 UINT32 wanted mask   48 UINT8 uuid[16]
//    64 UINT64 IPMI reply   72 UINT64 KCS wanted status
//    80, 88 each UART: UINT8 lcr, fcr, mcr, 0, UINT16 divisor, 0
//    96 UINT8 CMOS baud, variable size, installs later, wanted breakpoints
//   100 UINT8 KCS fault, fault code, wanted completion code, wanted MCR
//   104 UINT16 wanted divisor, 0   108 CHAR8 KCS options[32] (NUL-terminated, printable)   140 0
//   144 UINT64 wanted StartImage status   152 UINT64 wanted UnloadImage status
//   160 UINT8 wanted LCR, wanted IIR bits 7:6, unload step (UNLOAD_STEP), wanted MSR bits 7:4
//   164 0
//   168 the PCI path: UINT8 length (0: none, 1..8), UINT8 flags (PCI_FLAG_*), 0, 0
//   172 eight entries of 12 bytes: UINT8 device, function, secondary, subordinate, I/O base,
//       I/O limit, UINT16 command, UINT32 BAR0 (the last entry in use is the UART)
//   268 UINT32 the UART's BAR wanted afterwards
//
// The reader trusts nothing in the file: every size, the checksum, each field's range, and the
// bytes that must be zero are checked before a SCENARIO is filled.
#pragma once

#include "FirmwareChain/BootHarness/Scenarios.h"

constexpr UINT16 SCENARIO_BLOB_VERSION = 3;
constexpr UINTN SCENARIO_BLOB_HEADER_SIZE = 24;
constexpr UINTN SCENARIO_BLOB_RECORD_SIZE = 272;
constexpr UINTN SCENARIO_BLOB_MAX_SCENARIOS = 64;
constexpr UINTN SCENARIO_BLOB_MAX_SIZE =
    SCENARIO_BLOB_HEADER_SIZE + SCENARIO_BLOB_MAX_SCENARIOS * SCENARIO_BLOB_RECORD_SIZE;
constexpr UINT8 SCENARIO_BLOB_MAX_VARIABLE = 64;
constexpr UINT8 SCENARIO_BLOB_MAX_INSTALLS = SCENARIO_LATER_INSTALLS_MAX;

constexpr UINT32 SCENARIO_FLAG_UUID_HOB = 1u << 0;
constexpr UINT32 SCENARIO_FLAG_MASK_HOB = 1u << 1;
constexpr UINT32 SCENARIO_FLAG_WRITE_AT_ENTRY = 1u << 2;
constexpr UINT32 SCENARIO_FLAG_REWRITE_BEFORE_EACH = 1u << 3;
constexpr UINT32 SCENARIO_FLAG_OCCUPY_MASK = 1u << 4;
constexpr UINT32 SCENARIO_FLAG_KCS = 1u << 5;
constexpr UINT32 SCENARIO_FLAG_WANT_REQUEST = 1u << 6;
constexpr UINT32 SCENARIO_FLAG_WANT_VARIABLE_GONE = 1u << 7;
constexpr UINT32 SCENARIO_FLAG_BMC_REACHABLE = 1u << 8;
constexpr UINT32 SCENARIO_FLAG_WANT_RESPONDED = 1u << 9;
constexpr UINT32 SCENARIO_FLAG_WANT_GUID_STORED = 1u << 10;
constexpr UINT32 SCENARIO_FLAG_MEASURE = 1u << 11;
constexpr UINT32 SCENARIO_FLAG_DRAIN_LATE = 1u << 12;
constexpr UINT32 SCENARIO_FLAG_CHECK_MSR = 1u << 13;
constexpr UINT32 SCENARIO_FLAGS_KNOWN = (1u << 14) - 1;

constexpr UINT8 PCI_FLAG_NO_LEGACY_SERIAL = 1u << 0;
constexpr UINT8 PCI_FLAG_UART_ABSENT = 1u << 1;
constexpr UINT8 PCI_FLAG_WANT_DECODE_ON = 1u << 2;
constexpr UINT8 PCI_FLAGS_KNOWN = (1u << 3) - 1;

struct SCENARIO_BLOB_RESULT {
  bool Valid;
  UINTN Count;       // scenarios filled in
  const CHAR8 *Why;  // when not valid: what is wrong, for the console line
  UINTN Record;      // ... in which record (when the fault is in one), counted from 0
};

// Reads Size bytes at Data into Scenarios[0 .. Capacity); nothing is trusted.
SCENARIO_BLOB_RESULT ReadScenarioBlob(const UINT8 *Data, UINTN Size, SCENARIO *Scenarios,
                                      UINTN Capacity);

// The CRC-32 (IEEE 802.3, reflected, as zlib computes it) of Size bytes, with the four bytes
// at SkipAt taken as zero.
UINT32 ScenarioBlobCrc(const UINT8 *Data, UINTN Size, UINTN SkipAt);
