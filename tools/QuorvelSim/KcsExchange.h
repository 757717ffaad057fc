// The IPMI request on a KCS interface, for the waveform: the KCS transport's own SendIpmiCommand
// (FirmwareChain/KcsTransport) drives the KCS BMC model (FirmwareChain/Bmc/KcsDevice.h) with
// our BMC (BmcCore.h) behind it, told to answer as the scenario's transport does: completion
// code 0 for EFI_SUCCESS, 0xFF (unspecified error) for EFI_DEVICE_ERROR, no answer at all for
// EFI_TIMEOUT. The driver still gets its answer from the scenario's transport; this exchange
// draws the register traffic a KCS interface would carry, starting at the simulated time the
// request was made and counting 1 us per port access as the machine does, and tells how long
// it took, which the runner adds to the machine's time (see Runner.h). The KCS ports are not
// devices of the machine: their accesses are not in its trace or its access counters.
#pragma once

#include <Uefi/UefiBaseType.h>

#include <cstdint>
#include <optional>

#include "tools/QuorvelSim/Recording.h"

namespace qsim {

struct KcsRequest {
  UINT8 NetFunction = 0, Lun = 0, Command = 0;
  const UINT8 *Data = nullptr;
  UINT8 DataSize = 0;
  std::optional<UINT8> ResponseCapacity;  // none: the driver passed no size
};

// Runs the exchange from StartNs and adds its samples and its summary to Into; returns its
// length in ns.
uint64_t RecordKcsExchange(const KcsRequest &Request, EFI_STATUS ScenarioStatus, uint64_t StartNs,
                           Recording &Into);

}  // namespace qsim
