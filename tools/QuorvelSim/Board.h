// A board's settings for a run (quorvel-sim --board, or a scenario's "board"). Board files
// have one reader, tools/board; this side runs it (`tools/board show --json BOARD`) and takes
// its JSON form, checked strictly against the record: the form's version, every setting of
// MODULE_SETTINGS present and no other, each value of the type and width of its field.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "tools/QuorvelSim/Scenario.h"

namespace qsim {

// A board that cannot be used; the message is one line. Refused is set when the board reader
// itself refused the board (the message is then the reader's own line).
class BoardError : public std::runtime_error {
 public:
  BoardError(const std::string &Message, bool Refused = false)
      : std::runtime_error(Message), mRefused(Refused) {}
  bool Refused() const { return mRefused; }

 private:
  bool mRefused;
};

// The most of the reader's output that is read: a board's JSON form is a few kilobytes.
inline constexpr size_t MAX_BOARD_OUTPUT = 1u << 20;
inline constexpr size_t MAX_BOARD_MESSAGE = 64u << 10;

// The values of the reader's JSON form (format "quorvel-board/1").
BoardValues BoardFromJson(const std::string &Text);

// Runs `python3 -B Tool show --json -- Board` (no shell; python3 from PATH, in the current
// directory, so that a relative board file is taken from there) and reads its output.
BoardValues LoadBoard(const std::string &Tool, const std::string &Board);

}  // namespace qsim
