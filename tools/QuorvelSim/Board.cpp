// Runs the board reader and checks what it printed, field by field, against the record.
#include "tools/QuorvelSim/Board.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "tools/QuorvelSim/ScenarioJson.h"

extern char **environ;

namespace qsim {
namespace {

using nlohmann::json;

constexpr const char *BOARD_FORMAT = "quorvel-board/1";
// As the reader bounds them: a path of at most 16 entries, a base name of 1..32 characters.
constexpr size_t MAX_PATH_ENTRIES = 16;
constexpr size_t MAX_BASE_NAME = 32;
constexpr size_t MAX_TEXT = 4096;

// A fault of the reader's output, named by its place in the document.
[[noreturn]] void Bad(const std::string &Field, const std::string &Expected,
                      const json &Got = json()) {
  throw BoardError(
      std::string("bad board: the board reader's output: ") +
      ScenarioError(Field, Expected, Got.is_null() ? "nothing" : ShownValue(Got)).what());
}

const json &Member(const json &Object, const std::string &Key, const std::string &Field) {
  if (!Object.contains(Key)) Bad(Field + "." + Key, "a member \"" + Key + "\"");
  return Object[Key];
}

void ExactKeys(const json &Object, const std::string &Field, const std::set<std::string> &Keys,
               const std::set<std::string> &Optional = {}) {
  if (!Object.is_object()) Bad(Field, "an object", Object);
  for (const auto &Item : Object.items()) {
    if (Keys.count(Item.key()) == 0 && Optional.count(Item.key()) == 0) {
      Bad(Field + "." + Item.key(), "no such member (a reader of another version?)", Item.value());
    }
  }
  for (const std::string &Key : Keys) Member(Object, Key, Field);
}

std::string String(const json &Value, const std::string &Field) {
  if (!Value.is_string() || Value.get_ref<const std::string &>().size() > MAX_TEXT) {
    Bad(Field, "a string of at most " + std::to_string(MAX_TEXT) + " bytes", Value);
  }
  return Value.get<std::string>();
}

uint64_t Unsigned(const json &Value, const std::string &Field, uint64_t Highest,
                  const std::string &Expected) {
  if (!Value.is_number_unsigned() || Value.get<uint64_t>() > Highest) Bad(Field, Expected, Value);
  return Value.get<uint64_t>();
}

std::string ModuleBaseName(const json &Value, const std::string &Field) {
  const std::string Expected =
      "a string of 1.." + std::to_string(MAX_BASE_NAME) + " printable ASCII characters";
  if (!Value.is_string()) Bad(Field, Expected, Value);
  const std::string &Text = Value.get_ref<const std::string &>();
  if (Text.empty() || Text.size() > MAX_BASE_NAME ||
      !std::all_of(Text.begin(), Text.end(), [](char C) { return C >= 0x20 && C < 0x7F; })) {
    Bad(Field, Expected, Value);
  }
  return Text;
}

std::vector<SERIAL_PCI_PATH_ENTRY> PciPath(const json &Value, const std::string &Field) {
  if (!Value.is_array() || Value.size() > MAX_PATH_ENTRIES) {
    Bad(Field, "a list of at most " + std::to_string(MAX_PATH_ENTRIES) + " path entries", Value);
  }
  std::vector<SERIAL_PCI_PATH_ENTRY> Path;
  for (size_t I = 0; I < Value.size(); ++I) {
    const std::string At = Field + "[" + std::to_string(I) + "]";
    ExactKeys(Value[I], At, {"device", "function", "powerControlOffset"});
    SERIAL_PCI_PATH_ENTRY E{};
    E.Device = uint8_t(Unsigned(Value[I]["device"], At + ".device", 31, "a device number 0..31"));
    E.Function =
        uint8_t(Unsigned(Value[I]["function"], At + ".function", 7, "a function number 0..7"));
    const json &Offset = Value[I]["powerControlOffset"];
    E.PowerControlOffset = uint16_t(
        Unsigned(Offset, At + ".powerControlOffset", 0xFE, "an even configuration offset 0..0xFE"));
    if (E.PowerControlOffset % 2 != 0) {
      Bad(At + ".powerControlOffset", "an even configuration offset 0..0xFE", Offset);
    }
    Path.push_back(E);
  }
  Path.push_back({SERIAL_PCI_PATH_END, 0, 0});
  return Path;
}

std::string FirstLine(const std::string &Text) {
  const size_t Start = Text.find_first_not_of("\r\n");
  if (Start == std::string::npos) return "";
  const size_t End = Text.find_first_of("\r\n", Start);
  return TerminalText(Text.substr(Start, End == std::string::npos ? End : End - Start), 400);
}

struct Descriptor {
  int Fd = -1;
  ~Descriptor() {
    if (Fd >= 0) ::close(Fd);
  }
};

struct Finished {
  int Status = 0;
  std::string Out, Err;
};

// Runs the reader with its output on two pipes, and reads both until they close.
Finished RunReader(const std::string &Tool, const std::string &Board) {
  std::error_code Error;
  if (!std::filesystem::is_regular_file(Tool, Error)) {
    throw BoardError("board reader: " + TerminalText(Tool, 200) +
                     " is missing (quorvel-sim reads boards through it)");
  }
  int OutPipe[2], ErrPipe[2];
  if (::pipe2(OutPipe, O_CLOEXEC) != 0) {
    throw BoardError(std::string("board reader: cannot make a pipe: ") + std::strerror(errno));
  }
  Descriptor OutRead{OutPipe[0]}, OutWrite{OutPipe[1]};
  if (::pipe2(ErrPipe, O_CLOEXEC) != 0) {
    throw BoardError(std::string("board reader: cannot make a pipe: ") + std::strerror(errno));
  }
  Descriptor ErrRead{ErrPipe[0]}, ErrWrite{ErrPipe[1]};

  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&Actions, OutWrite.Fd, 1);
  posix_spawn_file_actions_adddup2(&Actions, ErrWrite.Fd, 2);
  std::vector<std::string> Arguments = {"python3", "-B", Tool, "show", "--json", "--", Board};
  std::vector<char *> Argv;
  for (std::string &A : Arguments) Argv.push_back(A.data());
  Argv.push_back(nullptr);
  pid_t Child = -1;
  const int Spawned = ::posix_spawnp(&Child, "python3", &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  if (Spawned != 0) {
    throw BoardError("board reader: cannot run python3, which " + TerminalText(Tool, 200) +
                     " needs: " + std::strerror(Spawned));
  }
  ::close(OutWrite.Fd);
  OutWrite.Fd = -1;
  ::close(ErrWrite.Fd);
  ErrWrite.Fd = -1;

  Finished Result;
  bool TooLong = false;
  pollfd Polled[2] = {{OutRead.Fd, POLLIN, 0}, {ErrRead.Fd, POLLIN, 0}};
  std::string *Into[2] = {&Result.Out, &Result.Err};
  const size_t Limit[2] = {MAX_BOARD_OUTPUT, MAX_BOARD_MESSAGE};
  while (!TooLong && (Polled[0].fd >= 0 || Polled[1].fd >= 0)) {
    if (::poll(Polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int I = 0; I < 2; ++I) {
      if (Polled[I].fd < 0 || Polled[I].revents == 0) continue;
      char Buffer[16384];
      const ssize_t Read = ::read(Polled[I].fd, Buffer, sizeof(Buffer));
      if (Read < 0 && errno == EINTR) continue;
      if (Read <= 0) {
        Polled[I].fd = -1;
        continue;
      }
      if (Into[I]->size() + size_t(Read) > Limit[I]) {
        TooLong = true;
        break;
      }
      Into[I]->append(Buffer, size_t(Read));
    }
  }
  if (TooLong) ::kill(Child, SIGKILL);
  while (::waitpid(Child, &Result.Status, 0) < 0 && errno == EINTR) {
  }
  if (TooLong) {
    throw BoardError("bad board: the board reader's output is longer than " +
                     std::to_string(MAX_BOARD_OUTPUT >> 20) + " MiB");
  }
  return Result;
}

}  // namespace

BoardValues BoardFromJson(const std::string &Text) {
  json Document;
  try {
    Document = ParseScenarioText(Text);
  } catch (const ScenarioError &Error) {
    throw BoardError(std::string("bad board: the board reader's output: ") + Error.what());
  }
  ExactKeys(Document, "board", {"format", "board", "file", "description", "settings"}, {"qemu"});
  if (Document["format"] != BOARD_FORMAT) {
    Bad("board.format", std::string("\"") + BOARD_FORMAT + "\"", Document["format"]);
  }
  BoardValues Values;
  Values.Origin.Name = String(Document["board"], "board.board");
  Values.Origin.File = String(Document["file"], "board.file");
  Values.Origin.Description = String(Document["description"], "board.description");
  if (Values.Origin.Name.empty()) Bad("board.board", "the board's name", Document["board"]);

  const std::vector<NumericSettingSlot> Slots = NumericSettingSlots();
  std::set<std::string> Names = {"ModuleBaseName", "SerialPciDevicePath"};
  for (const NumericSettingSlot &Slot : Slots) Names.insert(Slot.Name);
  const json &Settings = Document["settings"];
  ExactKeys(Settings, "board.settings", Names);
  for (const std::string &Name : Names) {
    const std::string At = "board.settings." + Name;
    const json &Entry = Settings[Name];
    ExactKeys(Entry, At, {"value", "text", "origin", "from"});
    String(Entry["text"], At + ".text");
    const std::string Origin = String(Entry["origin"], At + ".origin");
    if (Origin != "reference" && Origin != "board" && Origin != "override") {
      Bad(At + ".origin", "reference, board or override", Entry["origin"]);
    }
    Values.From[Name] = String(Entry["from"], At + ".from");
    if (Origin != "reference") Values.Given.insert(Name);
  }
  Values.ModuleBaseName =
      ModuleBaseName(Settings["ModuleBaseName"]["value"], "board.settings.ModuleBaseName.value");
  Values.PciPath =
      PciPath(Settings["SerialPciDevicePath"]["value"], "board.settings.SerialPciDevicePath.value");
  for (const NumericSettingSlot &Slot : Slots) {
    const std::string At = "board.settings." + Slot.Name + ".value";
    const json &Value = Settings[Slot.Name]["value"];
    if (Slot.Boolean) {
      if (!Value.is_boolean()) Bad(At, "true or false", Value);
      StoreNumericSetting(Values.Settings, Slot.Name, Value.get<bool>() ? TRUE : FALSE);
    } else {
      const uint64_t Highest = Slot.Bits == 64 ? UINT64_MAX : (uint64_t(1) << Slot.Bits) - 1;
      StoreNumericSetting(
          Values.Settings, Slot.Name,
          Unsigned(Value, At, Highest, "a " + std::to_string(Slot.Bits) + "-bit unsigned integer"));
    }
  }
  Values.Settings.ModuleBaseName = nullptr;
  Values.Settings.SerialPciDevicePath = nullptr;
  return Values;
}

BoardValues LoadBoard(const std::string &Tool, const std::string &Board) {
  const Finished Run = RunReader(Tool, Board);
  if (WIFSIGNALED(Run.Status)) {
    throw BoardError("bad board: the board reader was ended by signal " +
                     std::to_string(WTERMSIG(Run.Status)));
  }
  const int Exit = WIFEXITED(Run.Status) ? WEXITSTATUS(Run.Status) : -1;
  if (Exit != 0) {
    const std::string Line = FirstLine(Run.Err);
    throw BoardError("bad board: " + (Line.empty() ? "the board reader exited with status " +
                                                         std::to_string(Exit) + " and no message"
                                                   : Line),
                     true);
  }
  return BoardFromJson(Run.Out);
}

}  // namespace qsim
