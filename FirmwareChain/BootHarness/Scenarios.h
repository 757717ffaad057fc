// The scenarios the harness runs against the real image, one driver load each. They come from
// the shared folder Scenarios/, which the runner (FirmwareChain/Qemu/scenario_blob.py) compiles
// into \Scenarios.bin on the harness's volume; ScenarioBlob.h reads that file into SCENARIOs.
#pragma once

#include <Uefi/UefiBaseType.h>

#include "FirmwareChain/BootHarness/BmcChain.h"

enum class VARIABLE_WRITE_PATH : UINT8 {
  Immediate,  // the Variable Write Architectural Protocol is installed when the driver runs
  Deferred,   // it is taken away before the load and installed InstallLater times afterwards
};

// The UART state that the harness programs on both ports before the load, as a firmware that
// ran earlier might have left them.
struct UART_PRESET {
  UINT8 Lcr;
  UINT16 Divisor;
  UINT8 Fcr;
  UINT8 Mcr;
};

// Which IPMI transport the driver finds.
enum class IPMI_PATH : UINT8 {
  Recording,  // the harness's own, which records the call and returns the scenario's status
  Kcs,        // KcsTransport.efi over QEMU's KCS device to the BMC simulator
};

// The chain of a KCS scenario and what must come of the driver's request through it.
constexpr UINTN SCENARIO_NAME_SIZE = 32;  // with its terminating NUL
constexpr UINTN KCS_OPTIONS_SIZE = 32;    // with its terminating NUL
constexpr UINTN SCENARIO_LATER_INSTALLS_MAX = 4;

struct KCS_SETUP {
  CHAR16 Options[KCS_OPTIONS_SIZE];  // KcsTransport.efi's load options; empty: none
  bool BmcReachable;                 // the simulator answers through this transport
  BMC_FAULT Fault;                   // armed in the simulator for the driver's request
  UINT8 FaultCode;
  EFI_STATUS WantStatus;     // what the transport returned to the driver
  bool WantResponded;        // a response came back ...
  UINT8 WantCompletionCode;  // ... with this completion code
  bool WantGuidStored;       // afterwards the BMC holds the HOB's bytes (else what it held before)
  bool Measure;              // time requests through the chain
  bool DrainLate;            // QEMU still owes an answer afterwards: wait it out
};

// What the harness does with the driver image after the start and the checks of the boot.
enum class UNLOAD_STEP : UINT8 {
  None,
  Unload,   // gBS->UnloadImage; the image must leave nothing behind
  Refused,  // ... while an agent of the harness holds the debug mask protocol open BY_DRIVER
};

// The PCI path to a board's console UART, and the registers the harness writes over what OVMF
// left before the load (as a board's earlier boot stage would leave them). Entries are in path
// order, bridges first, the UART last.
constexpr UINTN PCI_PATH_MAX = 8;
struct PCI_PATH_ENTRY {
  UINT8 Device;
  UINT8 Function;
  // A bridge's: bus numbers and the 16-bit I/O Base and Limit registers.
  UINT8 Secondary;
  UINT8 Subordinate;
  UINT8 IoBase;
  UINT8 IoLimit;
  UINT16 Command;  // I/O, memory and bus master enable (bits 2:0)
  UINT32 Bar0;     // the UART's first BAR as it reads back; 0 for a bridge
};
struct PCI_PATH_STAGE {
  UINT8 Length;  // entries, the UART included; 0: the board has no PCI path
  PCI_PATH_ENTRY Entries[PCI_PATH_MAX];
  bool NoLegacySerial;  // the machine has no ISA COM1/COM2
  bool UartAbsent;      // nothing is where the path ends
  bool WantDecodeOn;    // the walk succeeds: every I/O enable set afterwards, all else kept
  UINT32 WantBar;       // the UART's BAR afterwards
};

struct SCENARIO {
  CHAR8 Name[SCENARIO_NAME_SIZE];
  // The world before the load.
  bool UuidHob;
  UINT8 Uuid[16];  // the system UUID HOB's data, as it lies in the HOB
  bool MaskHob;
  UINT32 HobMask;
  UINT32 CmosMask;       // CMOS 0x7A (least significant) .. 0x7D
  UINT8 CmosBaud;        // CMOS 0x6F
  UART_PRESET Uarts[2];  // COM1 (0x3F8), COM2 (0x2F8)
  EFI_STATUS IpmiReply;
  UINT8 VariableSize;  // 0: no MfgSystemUuid
  VARIABLE_WRITE_PATH Path;
  UINT8 InstallLater;              // deferred: installs of the protocol after the start
  bool RewriteVariableBeforeEach;  // ... each after MfgSystemUuid is written again
  bool OccupyMaskProtocol;  // the debug mask GUID sits on the driver's handle before it starts
  UNLOAD_STEP Unload;
  IPMI_PATH Ipmi;
  KCS_SETUP Kcs;
  // What the driver must have done.
  bool WantRequest;
  bool WantVariableGone;
  UINT32 WantMask;
  UINT16 WantDivisor;
  UINT8 WantMcr;
  UINTN WantBreakpoints;
  EFI_STATUS WantStartStatus;   // what StartImage returns
  EFI_STATUS WantUnloadStatus;  // what the (first) UnloadImage returns
  UINT8 WantLcr;
  UINT8 WantFifoBits;  // IIR bits 7:6: 0xC0 with the FIFOs on, 0 without
  bool CheckMsr;
  UINT8 WantMsrLines;  // MSR bits 7:4 (DCD, RI, DSR, CTS) as the port reports them
  PCI_PATH_STAGE Pci;
};

struct RUN_CONTEXT {
  bool WaitForDebugger;  // stop after LoadImage until a debugger clears the wait flag
};

// Sets up the world, loads and starts the driver, checks, and reports on the debug console.
// Returns true when every check passed.
bool RunScenario(const SCENARIO &Scenario, const RUN_CONTEXT &Context);
