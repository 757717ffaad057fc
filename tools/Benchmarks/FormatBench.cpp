// Wall-clock cost of a formatted line, ours against each peer (the C library's snprintf,
// stb_sprintf, {fmt} parsed at run time and compiled) in the same binary and the same run, and
// of a DEBUG line that the run-time mask excludes.
//
// Figures on a shared machine are noisy: compare the two columns of one run, not runs with
// each other. tools/bench also counts instructions under callgrind, which does not drift.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "Simulation/FakeFirmware/FakeFirmware.h"
#include "Simulation/SimulatedMachine/Machine.h"
#include "tools/Benchmarks/MeasuredCalls.h"

namespace {

void FormatLine(benchmark::State &State, bench::FormatCall Call) {
  char Buffer[bench::LINE_BUFFER_SIZE];
  size_t Characters = 0;
  for (auto _ : State) {
    benchmark::DoNotOptimize(Buffer);
    Characters = Call(Buffer);
    benchmark::ClobberMemory();
  }
  State.counters["chars"] = double(Characters);
}

void ExcludedDebugLine(benchmark::State &State) {
  sim::ScopedMachine Machine;
  fake::Firmware Firmware;
  bench::SettleMaskToErrorOnly();
  Machine->ClearTrace();
  for (auto _ : State) {
    bench::QuorvelBenchExcludedDebugLine();
  }
  // The excluded line must not touch the hardware: nothing formatted, nothing written.
  if (!Machine->Trace().empty()) {
    State.SkipWithError("the excluded DEBUG line reached the hardware");
  }
}

}  // namespace

int main(int argc, char **argv) {
  for (const std::string &Problem : bench::CheckFormatCasesAgree()) {
    std::fprintf(stderr, "quorvel_bench_format: the formatters disagree: %s\n", Problem.c_str());
    return 1;
  }
  for (const bench::FORMAT_CASE &Case : bench::FormatCases()) {
    benchmark::RegisterBenchmark((std::string("format/") + Case.Name + "/ours").c_str(), FormatLine,
                                 Case.Ours);
    for (size_t Peer = 0; Peer < bench::PEER_COUNT; ++Peer) {
      benchmark::RegisterBenchmark(
          (std::string("format/") + Case.Name + "/" + bench::PEERS[Peer].Name).c_str(), FormatLine,
          Case.Peers[Peer]);
    }
  }
  benchmark::RegisterBenchmark("debug/excluded-line", ExcludedDebugLine);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
