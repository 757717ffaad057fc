// quorvel-sim: the driver's real logic through a whole boot on the simulated platform.
#include <iostream>

#include "tools/QuorvelSim/CommandLine.h"

int main(int argc, char **argv) {
  return qsim::RunCommandLine(argc, argv, std::cout, std::cerr, QUORVEL_SIM_SCENARIO_DIR,
                              QUORVEL_SOURCE_DIR "/tools/board");
}
