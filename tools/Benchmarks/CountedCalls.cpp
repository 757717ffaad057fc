// Runs each measured call a fixed number of times and nothing else, for callgrind: tools/bench
// runs this under valgrind --tool=callgrind and divides each function's inclusive instruction
// count by the number of calls. Instruction counts do not drift with the load of the machine.
//
// usage: quorvel_bench_counted [CALLS]    (default 1000)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Simulation/FakeFirmware/FakeFirmware.h"
#include "Simulation/SimulatedMachine/Machine.h"
#include "tools/Benchmarks/MeasuredCalls.h"

int main(int argc, char **argv) {
  const long Calls = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  if (Calls <= 0) {
    std::fprintf(stderr, "usage: %s [CALLS]\n", argv[0]);
    return 2;
  }
  for (const std::string &Problem : bench::CheckFormatCasesAgree()) {
    std::fprintf(stderr, "quorvel_bench_counted: the formatters disagree: %s\n", Problem.c_str());
    return 1;
  }

  char Buffer[bench::LINE_BUFFER_SIZE];
  for (const bench::FORMAT_CASE &Case : bench::FormatCases()) {
    for (long Call = 0; Call < Calls; ++Call) {
      Case.Ours(Buffer);
    }
    for (bench::FormatCall Peer : Case.Peers) {
      for (long Call = 0; Call < Calls; ++Call) {
        Peer(Buffer);
      }
    }
  }

  sim::ScopedMachine Machine;
  fake::Firmware Firmware;
  bench::SettleMaskToErrorOnly();
  Machine->ClearTrace();
  for (long Call = 0; Call < Calls; ++Call) {
    bench::QuorvelBenchExcludedDebugLine();
  }
  if (!Machine->Trace().empty()) {
    std::fprintf(stderr, "quorvel_bench_counted: the excluded DEBUG line reached the hardware\n");
    return 1;
  }
  // tools/bench reads the call count from here.
  std::printf("calls %ld\n", Calls);
  return 0;
}
