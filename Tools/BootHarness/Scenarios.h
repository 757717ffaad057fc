// The scenarios the harness runs against the real image, one driver load each. The runner
// (Tools/Qemu) holds the serial text each scenario must produce under the same names.
#pragma once

#include <Uefi/UefiBaseType.h>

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
