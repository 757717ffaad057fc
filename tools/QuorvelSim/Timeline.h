// The run as Chrome trace-event JSON ({"traceEvents": [...]}), which the Perfetto UI and
// chrome://tracing open. One process, one track ("thread") per kind of activity:
//   firmware services   each service call the driver made, as a slice from call to return
//                       (calls the fake made inside another one are instants)
//   runner              the dispatcher's steps (instants)
//   IPMI                each SendIpmiCommand; KCS interface: the same request's KCS exchange
//   UART0, UART1 ...    bursts: the wire busy without a gap, named by their text; the
//                       "... line time" track: the characters' line time and the span from
//                       the first THR write to the last stop bit
//   CPU                 port 0xE8 markers, breakpoints, assertions; the moment the mask
//                       settles is a global instant
// and a counter of bus accesses (I/O, MMIO, decoded PCI configuration) per 100 us.
// Times: ts and dur in microseconds of simulated time.
#pragma once

#include <nlohmann/json.hpp>

#include "tools/QuorvelSim/Recording.h"
#include "tools/QuorvelSim/Runner.h"

namespace qsim {

nlohmann::json TimelineJson(const RunResult &Run, const Recording &Record);

}  // namespace qsim
