// The PCI path to a board's console UART, as the harness stages it before each load and reads
// it afterwards, through raw mechanism #1 accesses (0xCF8/0xCFC) of its own.
//
// OVMF has already enumerated the path when the harness runs: bus numbers 1, 2, ... down the
// chain of bridges, I/O windows around the UART's BAR, decoding on. The first scenario saves
// that state; every scenario puts it back, writes a marker on the PCI UART while it still
// decodes where OVMF put it, and then writes the scenario's registers over it, the UART first
// and the bridges from the innermost out, so that each write reaches its device at the bus
// numbers OVMF gave it. Afterwards the path is read again following the bridges' secondary bus
// numbers as they are then, which is where configuration cycles go.
#pragma once

#include "FirmwareChain/BootHarness/Scenarios.h"

// Stages the scenario's path; returns how many of its checks failed (each one a CHECK line).
UINTN StagePciPath(const SCENARIO &Scenario);
// Reads the path after the driver ran (INFO pci.device lines) and checks it against what the
// scenario wants; returns how many checks failed.
UINTN ObservePciPath(const SCENARIO &Scenario);
// After the last scenario: OVMF's state back, and the closing marker on the PCI UART.
void FinishPciPath();
