// The quorvel-sim command line (CLI11): chooses a scenario, applies the flags that override
// single fields of it, runs it, and prints the report.
#pragma once

#include <ostream>
#include <string>

namespace qsim {

// Exit statuses.
inline constexpr int EXIT_COMPLETED = 0;  // the boot ran to its end (whatever the driver did)
inline constexpr int EXIT_INTERNAL = 1;   // the tool itself failed
inline constexpr int EXIT_BAD_INPUT = 2;  // the command line or the scenario is wrong
inline constexpr int EXIT_STOPPED = 3;    // the driver stopped at the wait guard (a hang)

// Runs the tool as main() would, writing the report to Out and messages to Err. Scenario names
// are looked up in DefaultScenarioDirectory unless --scenarios is given. Boards are read by
// BoardTool (tools/board, run with python3); without one a run on a board is refused.
int RunCommandLine(int Argc, const char *const *Argv, std::ostream &Out, std::ostream &Err,
                   const std::string &DefaultScenarioDirectory, const std::string &BoardTool = "");

}  // namespace qsim
