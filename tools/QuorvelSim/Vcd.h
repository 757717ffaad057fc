// The run as a Value Change Dump (IEEE 1364 VCD) for GTKWave and sigrok: timescale 1 ns, one
// scope per device, only value changes. Each name starts with its device ("uart0_tx"), and a
// vector is declared bit by bit ("kcs_status [7]" ... "kcs_status [0]"), which GTKWave shows
// as one vector again.
//   UART0, UART1, PCIUART  tx (the TX pin: 1 = mark, idle), rts, dtr, cts, dsr (1 = asserted),
//                          tx_fifo_level[6:0] (characters waiting behind the shift register)
//   KCS                    status[7:0] as the BMC side holds it, its bits obf, ibf and
//                          state[1:0], cd (the last host write went to the command register),
//                          and the bytes that crossed: data_in (host writes to the data
//                          register), data_out (host reads of it), command
//   CPU                    port_e8[31:0] and e8_write (an event per write), assertion (an
//                          event when an ASSERT line starts on the console), breakpoint
#pragma once

#include <ostream>

#include "tools/QuorvelSim/Recording.h"
#include "tools/QuorvelSim/Runner.h"

namespace qsim {

void WriteVcd(const RunResult &Run, const Recording &Record, std::ostream &Out);

// Times at which an "ASSERT [" line starts in what the CPU wrote to THR.
std::vector<uint64_t> AssertionTimes(const UartRecord &Console);

}  // namespace qsim
