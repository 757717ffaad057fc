// The real IPMI chain for the BMC scenarios: our KCS transport driver (\KcsTransport.efi)
// loaded from the harness's volume in place of the recording transport, QEMU's isa-ipmi-kcs
// behind it, and the BMC simulator behind QEMU's ipmi-bmc-extern link. The harness reaches the
// simulator through the same transport: it labels each scenario in the simulator's log, arms
// the fault the scenario needs, and reads back the GUID the BMC holds.
#pragma once

#include <Uefi/UefiTables.h>

#include "FirmwareChain/KcsTransport/KcsIpmiTransport.h"

struct KCS_CHAIN {
  EFI_HANDLE Handle;           // the transport driver's image handle, which holds the protocol
  KCS_IPMI_TRANSPORT *Record;  // the interface it installed
};

// Loads and starts \KcsTransport.efi with the given load options (null: none) and finds the
// transport it installed on its image handle.
EFI_STATUS LoadKcsTransport(const CHAR16 *Options, KCS_CHAIN *Chain);
// Takes the transport's protocol off its handle again, so that the next scenario sees only the
// transport it installs itself. The driver's code stays resident.
EFI_STATUS WithdrawKcsTransport(KCS_CHAIN *Chain);

// One request through the chain's transport; *Size in: capacity, out: bytes copied.
EFI_STATUS KcsRequest(const KCS_CHAIN &Chain, UINT8 NetFunction, UINT8 Command, const UINT8 *Data,
                      UINT8 DataSize, UINT8 *Response, UINT8 *Size);

// The simulator's control requests (NetFn 0x3E).
enum class BMC_FAULT : UINT8 { None = 0, CompletionCode = 1, Busy = 2, NoAnswer = 3 };
// Names what follows in the simulator's log: Name, then Suffix when it is not empty.
EFI_STATUS BmcLabel(const KCS_CHAIN &Chain, const CHAR8 *Name, const CHAR8 *Suffix = "");
EFI_STATUS BmcArmFault(const KCS_CHAIN &Chain, BMC_FAULT Fault, UINT8 CompletionCode,
                       UINT8 NetFunction, UINT8 Command);

// Standard requests to the BMC.
constexpr UINT8 IPMI_NET_FN_APP = 0x06;
constexpr UINT8 IPMI_CMD_GET_DEVICE_ID = 0x01;
constexpr UINT8 IPMI_CMD_GET_SYSTEM_GUID = 0x37;
constexpr UINT8 IPMI_NET_FN_OEM = 0x30;
constexpr UINT8 IPMI_CMD_OEM_SET_SYSTEM_GUID = 0x41;

// Get System GUID: the 16 bytes and the completion code (0xFF when no response came back).
EFI_STATUS BmcReadGuid(const KCS_CHAIN &Chain, UINT8 Guid[16], UINT8 *CompletionCode);
EFI_STATUS BmcWriteGuid(const KCS_CHAIN &Chain, const UINT8 Guid[16]);

// Waits until QEMU has given up on a request the BMC never answered and put its own 0xC3
// answer in the interface, which the next transfer then finds and aborts. Returns the
// microseconds waited, or 0 when nothing came within LimitUs.
UINT64 DrainLateAnswer(const KCS_CHAIN &Chain, UINT64 LimitUs);

// Microseconds on the time-stamp counter, calibrated once against the firmware's Stall.
void CalibrateClock();
UINT64 NowUs();
