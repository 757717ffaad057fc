// The scenarios the harness runs against the real image, one driver load each. The runner
// (FirmwareChain/Qemu) holds the serial text each scenario must produce under the same names.
#pragma once

#include <Uefi/UefiBaseType.h>

#include "FirmwareChain/BootHarness/BmcChain.h"

enum class VARIABLE_WRITE_PATH : UINT8 {
  Immediate,  // the Variable Write Architectural Protocol is installed when the driver runs
  Deferred,   // it is taken away before the load and installed twice afterwards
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
struct KCS_SETUP {
  const CHAR16 *Options;  // KcsTransport.efi's load options
  bool BmcReachable;      // the simulator answers through this transport
  BMC_FAULT Fault;        // armed in the simulator for the driver's request
  UINT8 FaultCode;
  EFI_STATUS WantStatus;     // what the transport returned to the driver
  bool WantResponded;        // a response came back ...
  UINT8 WantCompletionCode;  // ... with this completion code
  bool WantGuidStored;       // afterwards the BMC holds the HOB's bytes (else what it held before)
  bool Measure;              // time requests through the chain
  bool DrainLate;            // QEMU still owes an answer afterwards: wait it out
};

struct SCENARIO {
  const CHAR8 *Name;
  // The world before the load.
  bool UuidHob;
  bool MaskHob;
  UINT32 HobMask;
  UINT32 CmosMask;  // CMOS 0x7A (least significant) .. 0x7D
  UINT8 CmosBaud;   // CMOS 0x6F
  UART_PRESET Uart;
  EFI_STATUS IpmiReply;
  UINT8 VariableSize;  // 0: no MfgSystemUuid
  VARIABLE_WRITE_PATH Path;
  bool OccupyMaskProtocol;  // the debug mask GUID sits on the driver's handle before it starts
  IPMI_PATH Ipmi;
  KCS_SETUP Kcs;
  // What the driver must have done.
  bool WantRequest;
  bool WantVariableGone;
  UINT32 WantMask;
  UINT16 WantDivisor;
  UINT8 WantMcr;
  UINTN WantBreakpoints;
};

extern const SCENARIO gScenarios[];
extern const UINTN gScenarioCount;

struct RUN_CONTEXT {
  bool WaitForDebugger;  // stop after LoadImage until a debugger clears the wait flag
};

// Sets up the world, loads and starts the driver, checks, and reports on the debug console.
// Returns true when every check passed.
bool RunScenario(const SCENARIO &Scenario, const RUN_CONTEXT &Context);
