// Flags become edits of the scenario document, so that one parser checks every value whether
// it came from a file or from the command line; an error names the flag that gave the field.
#include "tools/QuorvelSim/CommandLine.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "tools/QuorvelSim/Board.h"
#include "tools/QuorvelSim/Recording.h"
#include "tools/QuorvelSim/Report.h"
#include "tools/QuorvelSim/Runner.h"
#include "tools/QuorvelSim/ScenarioJson.h"
#include "tools/QuorvelSim/Timeline.h"
#include "tools/QuorvelSim/Vcd.h"

namespace qsim {
namespace {

using nlohmann::json;

// Lists longer than this are not scenario lists (two UARTs, six BARs, a few failures).
constexpr uint64_t LIST_INDEX_LIMIT = 64;

// Fields whose value is a list, so that a number after them in a --field path is an index;
// anywhere else a number is a key, as in {"cmos": {"111": 6}}.
constexpr const char *LIST_FIELDS[] = {
    "uarts",           "failures", "bridges",     "bars", "SerialPciDevicePath",
    "modemLinesLater", "ioWindow", "memoryWindow"};

// Thrown for a flag whose own text is malformed, before the scenario parser sees the document.
// RunCommandLine catches it apart from ScenarioError, because the message already starts with the
// flag and needs no field to be traced back to it.
class FlagError : public std::runtime_error {
 public:
  // Got is already shown (ShownText); the flag as given is escaped and shortened here.
  FlagError(const std::string &Flag, const std::string &Expected, const std::string &Got)
      : std::runtime_error(TerminalText(Flag, 80) + ": expected " + Expected + ", got " + Got) {}
};

// A flag value: JSON when it reads as JSON (numbers, true/false, lists, objects), otherwise
// the text itself, so "0x1F" and "EFI_NOT_FOUND" need no quotes. A list or object that is not
// valid JSON is an error of the flag; a number too large for JSON stays text, and the field's
// check then names its range.
json FlagValue(const std::string &Flag, const std::string &Text) {
  // Leading blanks are skipped, so " [1]" still counts as a list. The npos test has to come first:
  // empty or blank text has no first character to look at.
  const size_t First = Text.find_first_not_of(" \t\r\n");
  const bool Structured = First != std::string::npos && (Text[First] == '{' || Text[First] == '[');
  try {
    json Value = ParseScenarioText(Text);
    if (Value.is_string()) return Text;
    return Value;
  } catch (const ScenarioError &Bad) {
    if (!Structured) return Text;
    // The parser's field, when it has one, is put after the flag so that the message points inside
    // a long value. Only the generic "valid JSON" is reworded; a more exact expectation passes
    // through unchanged.
    throw FlagError(Bad.Field().empty() ? Flag : Flag + ": " + Bad.Field(),
                    Bad.Expected() == "valid JSON" ? "a JSON list or object" : Bad.Expected(),
                    Bad.Got());
  }
}

// Splits at the first '=', so the value may hold more of them: "A=b=c" gives "A" and "b=c". An
// empty name is refused here, while an empty value is returned as it is. Form is the shape of the
// flag that the error shows.
std::pair<std::string, std::string> SplitAssignment(const std::string &Flag,
                                                    const std::string &Text,
                                                    const std::string &Form) {
  const size_t Equals = Text.find('=');
  if (Equals == std::string::npos || Equals == 0) throw FlagError(Flag, Form, ShownText(Text));
  return {Text.substr(0, Equals), Text.substr(Equals + 1)};
}

// Set asks this only where the document has nothing yet (null), since an existing array already
// shows that it is a list. The name must match exactly.
bool IsListField(const std::string &Name) {
  for (const char *List : LIST_FIELDS) {
    if (Name == List) return true;
  }
  return false;
}

// Document edits, each remembering the field path it wrote (in the parser's notation) and
// the flag that wrote it.
class Edits {
 public:
  // Holds the document by reference, so it must not outlive it. RunCommandLine relies on this: it
  // assigns the scenario file's content to the same object after the Edits was made, and later
  // edits land in that content.
  explicit Edits(json &Document) : mDocument(Document) {}

  // Field names the path as the scenario parser does, when that differs from a.b[0].c.
  void Set(const std::vector<std::string> &Path, json Value, const std::string &Flag,
           const std::string &ParserField = "") {
    // Walks down one part at a time, creating what is missing. On an empty document,
    // uarts.0.stuck=true makes the key "uarts" (null), turns it into a list with one null element
    // because "uarts" is a list field, turns that element into an object with "stuck", and records
    // the field as uarts[0].stuck.
    json *At = &mDocument;
    std::string Field;
    for (size_t I = 0; I < Path.size(); ++I) {
      const std::string &Part = Path[I];
      if (Part.empty()) {
        throw FlagError(Flag, "field names separated by single dots, such as uarts.0.stuck",
                        "an empty name in the path");
      }
      // The empty part was refused above; it would pass this test as a number, having no character
      // that is not a digit.
      const bool Numeric = Part.find_first_not_of("0123456789") == std::string::npos;
      // A null value tells nothing about its kind, so the name before it decides. For the first
      // part there is no such name, hence I > 0 before Path[I - 1].
      const bool List = At->is_array() || (At->is_null() && I > 0 && IsListField(Path[I - 1]));
      if (Numeric && List) {
        // The limit also bounds the padding below: the highest index accepted is 63, which makes a
        // list of at most 64 elements by padding. Digits that give no index at all are refused in
        // the same way.
        const std::optional<uint64_t> Index = ParseUnsignedText(Part);
        if (!Index || *Index >= LIST_INDEX_LIMIT) {
          throw FlagError(Flag, "a list index below " + std::to_string(LIST_INDEX_LIMIT),
                          ShownText(Part));
        }
        // Elements before the index are filled with null, so uarts.1 on an empty document leaves
        // uarts[0] null for the scenario parser to judge.
        if (!At->is_array()) *At = json::array();
        while (At->size() <= *Index) At->push_back(nullptr);
        // The pointer is taken only after the list has grown, because push_back can move the
        // elements.
        At = &(*At)[size_t(*Index)];
        Field += "[" + Part + "]";
      } else {
        // Anything that is not an object gives way to an empty one here. That covers the null of a
        // new key or a padded element, but a text, number or list already at this place loses its
        // content too.
        if (!At->is_object()) *At = json::object();
        At = &(*At)[Part];
        Field += (Field.empty() ? "" : ".") + Part;
      }
    }
    *At = std::move(Value);
    // Recorded only once the value is stored, so a path refused halfway leaves no origin behind.
    // The bracketed form has to match the parser's field names, or OriginOf cannot find the flag.
    mOrigins.push_back({ParserField.empty() ? Field : ParserField, Flag});
  }

  // A CMOS byte: replaces any key of the scenario's cmos object that names the same index
  // ("0x6F" and "111" are one byte).
  void SetCmos(const std::string &Index, const std::string &Value, const std::string &Flag) {
    // Indexing creates the key with null when the scenario has no "cmos"; the next line turns that
    // into an object.
    json &Cmos = mDocument["cmos"];
    if (!Cmos.is_object()) Cmos = json::object();
    // An index that is not a number has no other spelling to look for. It is stored below under
    // the text given and left to the scenario parser.
    if (const std::optional<uint64_t> Wanted = ParseUnsignedText(Index)) {
      for (auto It = Cmos.begin(); It != Cmos.end();) {
        // Wanted holds a number here, so a key that does not parse compares unequal and stays.
        // With --cmos 0x6F=2, a key "111" from the file is erased, and so is one from an earlier
        // --cmos, which makes the last flag win.
        if (ParseUnsignedText(It.key()) == Wanted) {
          // Erasing invalidates the iterator; erase returns the next one, so the loop advances by
          // itself only when nothing was removed.
          It = Cmos.erase(It);
        } else {
          ++It;
        }
      }
    }
    // The value stays text, unlike --set, which goes through FlagValue. The key keeps the spelling
    // of the flag, and the origin below uses that same spelling.
    Cmos[Index] = Value;
    mOrigins.push_back({"cmos[\"" + Index + "\"]", Flag});
  }

  // Adds after what the scenario file already lists instead of replacing it. With two failures in
  // the file, the first --fail becomes failures[2], and that is the field its origin carries. A
  // value that is not a list is replaced by a new one.
  void Append(const std::string &Key, json Value, const std::string &Flag) {
    json &List = mDocument[Key];
    if (!List.is_array()) List = json::array();
    List.push_back(std::move(Value));
    mOrigins.push_back({Key + "[" + std::to_string(List.size() - 1) + "]", Flag});
  }

  // The flag that gave this field (or a field containing it), if one did; with Within, also a
  // flag that gave a part of it (--field settings.SerialPciDevicePath.0.device=3).
  std::string OriginOf(const std::string &Field, bool Within = false) const {
    // A plain prefix is not enough: "uarts[0].stuck" lies inside "uarts[0]", but "ipmiOther" does
    // not lie inside "ipmi". The character after the prefix must therefore start a new part.
    // Reading it is in range, since the prefix matched and the lengths differ.
    const auto Inside = [](const std::string &Part, const std::string &Whole) {
      return Part.compare(0, Whole.size(), Whole) == 0 &&
             (Part.size() == Whole.size() || Part[Whole.size()] == '.' ||
              Part[Whole.size()] == '[');
    };
    // Searched from the newest edit back, because a later flag overwrites an earlier one and is
    // the one whose value the parser saw.
    for (auto It = mOrigins.rbegin(); It != mOrigins.rend(); ++It) {
      if (Inside(Field, It->first) || (Within && Inside(It->first, Field))) return It->second;
    }
    return "";
  }

 private:
  json &mDocument;
  // Pairs of field path and flag text, in the order of the edits; OriginOf depends on that order.
  std::vector<std::pair<std::string, std::string>> mOrigins;
};

// Keeps empty parts: "a..b" gives "a", "" and "b", and a trailing dot gives an empty last part.
// Set can then refuse them, where dropping them would quietly write to another field.
std::vector<std::string> SplitPath(const std::string &Path) {
  std::vector<std::string> Parts;
  size_t Start = 0;
  while (true) {
    const size_t Dot = Path.find('.', Start);
    Parts.push_back(Path.substr(Start, Dot == std::string::npos ? std::string::npos : Dot - Start));
    if (Dot == std::string::npos) break;
    Start = Dot + 1;
  }
  return Parts;
}

// Builds one entry of the "failures" list. CreateEvent=EFI_OUT_OF_RESOURCES,skip=2,always becomes
// service "CreateEvent", status "EFI_OUT_OF_RESOURCES", skip 2 and count "always". Names and
// ranges are left to the scenario parser; only the shape is checked here.
json FailureFlag(const std::string &Text) {
  const std::string Form =
      "SERVICE=STATUS[,skip=N][,count=N|always] such as CreateEvent=EFI_OUT_OF_RESOURCES";
  auto [Service, Rest] = SplitAssignment("--fail", Text, Form);
  json Failure = {{"service", Service}};
  size_t Start = 0;
  bool First = true;
  // With <= the body also runs for an empty rest, so "X=" yields an empty status for the parser to
  // judge. After a trailing comma it runs once more with an empty part, which the last branch
  // refuses.
  while (Start <= Rest.size()) {
    const size_t Comma = Rest.find(',', Start);
    const std::string Part =
        Rest.substr(Start, Comma == std::string::npos ? std::string::npos : Comma - Start);
    // Both "always" and "count=N" write the key "count", so giving the two together is refused as
    // well as giving either twice.
    const auto Once = [&](const char *Key) {
      if (Failure.contains(Key)) {
        throw FlagError("--fail " + Text, std::string(Key) + " given once", ShownText(Part));
      }
    };
    // The first part is the status whatever it looks like; "skip=" and "count=" are recognised
    // only from the second part on.
    if (First) {
      Failure["status"] = Part;
      First = false;
    } else if (Part == "always") {
      Once("count");
      Failure["count"] = "always";
    } else if (Part.rfind("skip=", 0) == 0) {
      Once("skip");
      Failure["skip"] = FlagValue("--fail " + Text, Part.substr(5));
    } else if (Part.rfind("count=", 0) == 0) {
      Once("count");
      Failure["count"] = FlagValue("--fail " + Text, Part.substr(6));
    } else {
      throw FlagError("--fail", Form, ShownText(Text));
    }
    if (Comma == std::string::npos) break;
    Start = Comma + 1;
  }
  return Failure;
}

// Turns "16@0x7" into size "16" and attributes "0x7", both as text. Without '@' the attributes key
// is left out, which is not the same as an empty one: "16@" passes an empty text on to the parser.
json VariableFlag(const std::string &Text) {
  if (Text == "absent") return "absent";
  const size_t At = Text.find('@');
  // Without '@', At is npos and substr takes the whole text.
  const std::string Size = Text.substr(0, At);
  // The size is checked as a scenario field, so that its message names the range.
  if (Size.empty() || Size.find_first_not_of("0123456789abcdefABCDEFxX_") != std::string::npos) {
    throw FlagError("--variable", "absent, SIZE or SIZE@ATTRIBUTES such as 16@0x7",
                    ShownText(Text));
  }
  json Variable = {{"size", Size}};
  if (At != std::string::npos) Variable["attributes"] = Text.substr(At + 1);
  return Variable;
}

// "at-entry" and "never" pass through as text. "later:3" becomes an object with atEntry false and
// installLater 3, where K goes through FlagValue and its range is left to the scenario parser.
json VariableWriteFlag(const std::string &Text) {
  if (Text == "at-entry" || Text == "never") return Text;
  if (Text.rfind("later:", 0) == 0) {
    return {{"atEntry", false}, {"installLater", FlagValue("--var-write", Text.substr(6))}};
  }
  throw FlagError("--var-write", "at-entry, never, or later:K", ShownText(Text));
}

// Tries the argument as a path first and as an example name second, so a file of that name in the
// current directory wins over the example. The error_code overloads make an unreadable path count
// as not found instead of throwing.
std::string ResolveScenario(const std::string &Given, const std::string &Directory) {
  namespace fs = std::filesystem;
  std::error_code Error;
  if (!Given.empty() && fs::is_regular_file(Given, Error)) return Given;
  if (!Given.empty()) {
    const fs::path Named = fs::path(Directory) / (Given + ".json");
    if (fs::is_regular_file(Named, Error)) return Named.string();
  }
  throw ScenarioError("scenario",
                      "a scenario file, or a name that --list shows (looked in " +
                          TerminalText(Directory, 80) + ")",
                      ShownText(Given));
}

// The report goes to a terminal, a pipe or a file; a full disk must not pass for success.
int Finish(std::ostream &Out, std::ostream &Err, int Status) {
  // Cleared so that a value left by some earlier call is not reported as the cause. The flush
  // pushes out what is still buffered, since a full disk may show only then.
  errno = 0;
  Out.flush();
  // The stream also remembers a write that failed before this call; errno may then say nothing,
  // and the general wording is used.
  if (!Out) {
    const int Cause = errno;
    Err << "quorvel-sim: cannot write the output: "
        << (Cause != 0 ? std::strerror(Cause) : "the write failed") << "\n";
    // Replaces the status passed in, whatever it was, because a caller that got no complete report
    // cannot rely on the run's own result.
    return EXIT_INTERNAL;
  }
  return Status;
}

// Two names of one file: by device and inode where both exist, by normalised path otherwise.
bool SameFile(const std::string &A, const std::string &B) {
  namespace fs = std::filesystem;
  std::error_code Error;
  if (fs::exists(A, Error) && fs::exists(B, Error)) {
    // Comparing the files themselves also catches hard links and symbolic links, which have
    // different paths.
    return fs::equivalent(A, B, Error);
  }
  return fs::weakly_canonical(A, Error) == fs::weakly_canonical(B, Error);
}

// Writes one of the run's files (--vcd, --timeline); false, with the reason on Err, when the
// file cannot be written completely. A regular file (or a new one) is written beside itself
// and renamed into place, so a failed write leaves the old file as it was and nothing else
// behind; a device or a pipe (/dev/stdout, a FIFO) is written into as it is, never replaced.
template <typename Writer>
bool WriteFile(const std::string &Flag, const std::string &Path, std::ostream &Err, Writer Write) {
  namespace fs = std::filesystem;
  std::error_code Ignored;
  const fs::file_status Status = fs::status(Path, Ignored);
  // A path that does not exist yet counts as a regular file to be made, so it takes the temporary
  // route.
  const bool InPlace = fs::exists(Status) && !fs::is_regular_file(Status);
  const fs::path Target(Path);
  // The temporary file sits in the target's own folder so that the rename stays within one file
  // system. The process id keeps two runs with the same target apart: out/run.vcd in process 42 is
  // written as out/.run.vcd.42.tmp.
  const std::string Temporary =
      InPlace ? Path
              : (Target.parent_path() /
                 ("." + Target.filename().string() + "." + std::to_string(::getpid()) + ".tmp"))
                    .string();
  errno = 0;
  std::ofstream File(Temporary, std::ios::binary | std::ios::trunc);
  if (File) {
    Write(File);
    // Closed before the state is tested, because close writes the last buffered bytes and marks
    // the stream failed when that does not work.
    File.close();
  }
  // Taken at once, before the rename, the removal or the message can change errno.
  int Cause = errno;
  bool Written = static_cast<bool>(File);
  if (Written && !InPlace) {
    std::error_code Renamed;
    fs::rename(Temporary, Target, Renamed);
    if (Renamed) {
      Written = false;
      // The rename reports through its error code, so its value takes the place of the errno saved
      // above.
      Cause = Renamed.value();
    }
  }
  if (!Written) {
    // Also reached when the file could not be opened; there may be nothing to remove then, so the
    // result is ignored.
    if (!InPlace) fs::remove(Temporary, Ignored);
    Err << "quorvel-sim: " << Flag << ": cannot write " << TerminalText(Path, 120) << ": "
        << (Cause != 0 ? std::strerror(Cause) : "the write failed") << "\n";
    return false;
  }
  return true;
}

// --normalise: each file as one line of JSON (ASCII only, so the line is safe anywhere),
// in the order given; the refusals on Err too, for a person.
int Normalise(const std::vector<std::string> &Files, std::ostream &Out, std::ostream &Err) {
  // A refused file does not end the loop: the rest still get their lines, and the exit status
  // tells afterwards that at least one was refused.
  bool Bad = false;
  for (const std::string &File : Files) {
    const FolderScenario Entry = ReadFolderScenario(File);
    json Line = {{"file", File}};
    if (Entry.Problem.empty()) {
      Line["scenario"] = Entry.Canonical;
    } else {
      Line["refusal"] = Entry.Problem;
      Err << "quorvel-sim: bad scenario " << Entry.Problem << "\n";
      Bad = true;
    }
    // Invalid UTF-8, possible in a file name, is replaced; by default dump would throw on it and
    // end the whole listing.
    Out << Line.dump(-1, ' ', true, json::error_handler_t::replace) << "\n";
  }
  return Bad ? EXIT_BAD_INPUT : EXIT_COMPLETED;
}

}  // namespace

// Works in stages, each returning before the next when it finds bad input: parse the flags, serve
// --help, --normalise or --list, edit the document, read it as a scenario and lay it over a board,
// check the output paths, run, then report. The simulation therefore starts only once the input
// and the output names have been accepted, and no output file is touched before that.
int RunCommandLine(int Argc, const char *const *Argv, std::ostream &Out, std::ostream &Err,
                   const std::string &DefaultScenarioDirectory, const std::string &BoardTool) {
  CLI::App App{
      "quorvel-sim: boots the Quorvel driver's real logic on a simulated machine and a fake UEFI "
      "firmware, and reports everything it did.\n"
      "Exit status: 0 the boot ran to its end, 2 bad input, 3 the driver stopped at the wait "
      "guard (it would hang on hardware), 1 the tool failed (or could not write its output)."};
  App.name("quorvel-sim");
  // Anything CLI11 does not take is reported below in this tool's own words.
  App.allow_extras();
  std::string ScenarioArgument;
  std::string Directory = DefaultScenarioDirectory;
  bool List = false, Json = false, Trace = false, NoConfigurationTables = false;
  std::vector<std::string> SetFlags, CmosFlags, FailFlags, FieldFlags;
  std::string UuidHob, MaskHob, Variable, VariableWrite, IpmiFlag, Marker, DeadLoopRelease;
  std::string VcdPath, TimelinePath, BoardFlag;

  App.add_option("scenario", ScenarioArgument,
                 "scenario file, or the name of an example scenario (see --list); without one "
                 "the built-in defaults run (UUID HOB, transport, variable writes ready)");
  App.add_flag("--list", List, "list the example scenarios, one line each");
  std::vector<std::string> NormaliseFiles;
  App.add_option("--normalise", NormaliseFiles,
                 "read each scenario FILE as every reader of the scenario folder does (any "
                 "worlds) and print, one line each, {\"file\", \"scenario\"} with the "
                 "scenario in its canonical JSON form, or {\"file\", \"refusal\"}; exit 2 "
                 "when a file is refused")
      ->expected(1, -1)
      ->allow_extra_args(true);
  App.add_flag("--json", Json, "write the report as one JSON document");
  App.add_flag("--trace", Trace,
               "add every hardware access in order, with the firmware calls interleaved");
  App.add_option("--scenarios", Directory, "directory of the example scenarios");
  App.add_option("--board", BoardFlag,
                 "board whose settings the run starts from: a name of Boards/ or a .toml file "
                 "(in place of the scenario's board); the scenario's settings and --set go over "
                 "it");
  App.add_option("--vcd", VcdPath,
                 "also write the boot as a Value Change Dump (GTKWave, sigrok): UART lines at "
                 "bit level, modem lines, FIFO level, the KCS interface, markers");
  App.add_option("--timeline", TimelinePath,
                 "also write the boot as Chrome trace-event JSON (ui.perfetto.dev, "
                 "chrome://tracing)");
  // Repeatable options take one value each time, so that a scenario name after one stays
  // the scenario.
  const auto Repeatable = [](CLI::Option *Option) {
    // Without TakeAll, giving such a flag twice would be an error; without the limit to one value,
    // "--set A=1 name" would take the scenario name as a second value.
    Option->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  };
  Repeatable(App.add_option("--set", SetFlags,
                            "module setting NAME=VALUE (e.g. DebugPropertyMask=0x2F); repeatable"));
  Repeatable(App.add_option("--cmos", CmosFlags,
                            "CMOS byte INDEX=VALUE (e.g. 0x6f=0x02 or 111=2); repeatable"));
  App.add_option("--uuid-hob", UuidHob,
                 "system UUID HOB: a GUID, absent, or a JSON object {value, dataBytes, duplicate}");
  App.add_option("--mask-hob", MaskHob,
                 "debug mask HOB: a 32-bit mask, absent, or {value, dataBytes}");
  App.add_flag("--no-config-tables", NoConfigurationTables,
               "the system table lists no configuration tables (no HOB list)");
  App.add_option("--variable", Variable, "MfgSystemUuid: absent, SIZE, or SIZE@ATTRIBUTES");
  App.add_option("--var-write", VariableWrite,
                 "Variable Write Architectural Protocol: at-entry, never, or later:K");
  App.add_option("--ipmi", IpmiFlag,
                 "IPMI transport: absent, null-interface, or the STATUS it returns");
  Repeatable(
      App.add_option("--fail", FailFlags, "SERVICE=STATUS[,skip=N][,count=N|always]; repeatable"));
  App.add_option("--marker", Marker, "environment marker (PCI 00:00.0 offset 0xFC)");
  App.add_option("--dead-loop-release", DeadLoopRelease,
                 "passes after which the debugger ends the assertion dead loop (0 = never)");
  Repeatable(App.add_option("--field", FieldFlags,
                            "any scenario field PATH=VALUE, e.g. uarts.0.stuck=true or "
                            "superIo.device3Activation=0x01; repeatable"));

  // CallForHelp derives from ParseError in CLI11, so it must be caught first or --help would be
  // reported as bad input.
  try {
    App.parse(Argc, Argv);
  } catch (const CLI::CallForHelp &) {
    Out << App.help();
    return Finish(Out, Err, EXIT_COMPLETED);
  } catch (const CLI::ParseError &Error) {
    Err << "quorvel-sim: " << TerminalText(Error.what(), 200) << " (see --help)\n";
    return EXIT_BAD_INPUT;
  }
  // Because extras are allowed, an unknown flag or a second scenario ends up here instead of
  // raising a parse error. Only the first one is reported.
  const std::vector<std::string> Extra = App.remaining();
  if (!Extra.empty()) {
    const std::string &First = Extra.front();
    if (!First.empty() && First[0] == '-') {
      Err << "quorvel-sim: " << ShownText(First) << ": expected a flag that --help lists\n";
    } else {
      Err << "quorvel-sim: scenario: expected one scenario, got a second one " << ShownText(First)
          << " (after " << ShownText(ScenarioArgument) << ")\n";
    }
    return EXIT_BAD_INPUT;
  }
  // Given, even empty: an empty value is bad input, not an absent flag.
  const auto Given = [&App](const char *Name) { return App.count(Name) > 0; };
  const bool ScenarioGiven = Given("scenario");

  if (Given("--normalise")) {
    // Walks all registered options, so a flag added later is refused here without further work.
    // The positional argument has the name "scenario" and is reworded for the message.
    for (const CLI::Option *Option : App.get_options()) {
      const std::string Name = Option->get_name();
      if (Option->count() > 0 && Name != "--normalise") {
        Err << "quorvel-sim: --normalise: expected scenario files and no other flag, got "
            << (Name == "scenario" ? "a scenario" : Name) << "\n";
        return EXIT_BAD_INPUT;
      }
    }
    return Finish(Out, Err, Normalise(NormaliseFiles, Out, Err));
  }

  if (List) {
    // --list takes only --scenarios: the rest would be silently ignored.
    for (const CLI::Option *Option : App.get_options()) {
      const std::string Name = Option->get_name();
      if (Option->count() > 0 && Name != "--list" && Name != "--scenarios") {
        Err << "quorvel-sim: --list: expected no other flag than --scenarios, got "
            << (Name == "scenario" ? "a scenario" : Name) << "\n";
        return EXIT_BAD_INPUT;
      }
    }
    const std::vector<ScenarioListing> Found = ListScenarios(Directory);
    if (Found.empty()) {
      Err << "quorvel-sim: --scenarios: expected a directory of scenario files (*.json), got "
          << ShownText(Directory) << "\n";
      return EXIT_BAD_INPUT;
    }
    // The column width needs the longest name, so the lines are collected before any is printed.
    // It is measured on the escaped names, which are what gets printed.
    size_t Width = 0;
    std::vector<std::pair<std::string, std::string>> Lines;
    for (const ScenarioListing &S : Found) {
      if (!S.Problem.empty()) continue;
      Lines.push_back({TerminalText(S.Name, 60), TerminalText(S.Summary, 200)});
      Width = std::max(Width, Lines.back().first.size());
    }
    for (const auto &[Name, Summary] : Lines) {
      Out << std::left << std::setw(int(Width)) << Name << "  " << Summary << "\n";
    }
    // Bad files are reported after the list and on Err, so Out holds only usable scenarios even
    // when the exit status says bad input.
    bool Bad = false;
    for (const ScenarioListing &S : Found) {
      if (S.Problem.empty()) continue;
      Err << "quorvel-sim: bad scenario " << S.Problem << "\n";
      Bad = true;
    }
    return Finish(Out, Err, Bad ? EXIT_BAD_INPUT : EXIT_COMPLETED);
  }

  json Document = json::object();
  std::string Source, Name = "default";
  Edits Edit(Document);
  try {
    if (ScenarioGiven) {
      Source = ResolveScenario(ScenarioArgument, Directory);
      Document = ReadScenarioDocument(Source);
      // Has to be checked before the edits: Set would silently replace a list or a number at the
      // top with an empty object and hide the mistake.
      if (!Document.is_object()) {
        throw ScenarioError(Source, "a JSON object at the top of the scenario file",
                            ShownValue(Document));
      }
      // The run is named after the file without folder and extension: scenarios/slow.json gives
      // "slow".
      Name = std::filesystem::path(Source).stem().string();
    }
    // Edits are applied by kind of flag, not by position on the command line. The special flags
    // come after --field, so --set X=2 wins over --field settings.X=1 even when it was typed
    // first, and --fail appends to a list that --field may have changed.
    for (const std::string &F : FieldFlags) {
      const std::string Flag = "--field " + F;
      auto [Path, Value] = SplitAssignment("--field", F, "PATH=VALUE such as uarts.0.stuck=true");
      Edit.Set(SplitPath(Path), FlagValue(Flag, Value), Flag);
    }
    for (const std::string &F : SetFlags) {
      const std::string Flag = "--set " + F;
      auto [Setting, Value] =
          SplitAssignment("--set", F, "NAME=VALUE such as DebugPropertyMask=0x2F");
      // The name is passed as one part and not split at dots, unlike a --field path.
      Edit.Set({"settings", Setting}, FlagValue(Flag, Value), Flag);
    }
    for (const std::string &F : CmosFlags) {
      auto [Index, Value] = SplitAssignment("--cmos", F, "INDEX=VALUE such as 0x6f=0x02 or 111=2");
      Edit.SetCmos(Index, Value, "--cmos " + F);
    }
    if (Given("--uuid-hob")) {
      Edit.Set({"hobs", "systemUuid"}, FlagValue("--uuid-hob", UuidHob), "--uuid-hob");
    }
    if (Given("--mask-hob")) {
      Edit.Set({"hobs", "debugMask"}, FlagValue("--mask-hob", MaskHob), "--mask-hob");
    }
    if (NoConfigurationTables) {
      Edit.Set({"configurationTables"}, false, "--no-config-tables");
    }
    if (Given("--variable")) Edit.Set({"variable"}, VariableFlag(Variable), "--variable");
    if (Given("--var-write")) {
      Edit.Set({"variableWriteProtocol"}, VariableWriteFlag(VariableWrite), "--var-write");
    }
    // Passed as plain text, without FlagValue, so the parser sees a string even when it looks like
    // a number.
    if (Given("--ipmi")) Edit.Set({"ipmi"}, IpmiFlag, "--ipmi");
    for (const std::string &F : FailFlags) Edit.Append("failures", FailureFlag(F), "--fail " + F);
    if (Given("--marker"))
      Edit.Set({"environmentMarker"}, FlagValue("--marker", Marker), "--marker");
    if (Given("--dead-loop-release")) {
      Edit.Set({"debugger", "deadLoopRelease"}, FlagValue("--dead-loop-release", DeadLoopRelease),
               "--dead-loop-release");
    }
  } catch (const FlagError &Bad) {
    Err << "quorvel-sim: " << Bad.what() << "\n";
    return EXIT_BAD_INPUT;
  } catch (const ScenarioError &Bad) {
    Err << "quorvel-sim: bad input: " << Bad.what() << "\n";
    return EXIT_BAD_INPUT;
  }

  Scenario Setup;
  try {
    // The first reading checks the document on its own and finds the board the scenario names, if
    // it does.
    Setup = ScenarioFromJson(Document, Source, Name);
    // The board goes under the scenario's settings, so the scenario is read again on it.
    if (Given("--board") && BoardFlag.empty()) {
      Err << "quorvel-sim: --board: expected a board name or a .toml file, got an empty one\n";
      return EXIT_BAD_INPUT;
    }
    // The flag replaces the scenario's board altogether; the two are not merged.
    const std::string Board = Given("--board") ? BoardFlag : Setup.BoardNamed;
    if (!Board.empty()) {
      if (BoardTool.empty()) {
        Err << "quorvel-sim: board " << ShownText(Board)
            << ": this program was built without the board reader\n";
        return EXIT_BAD_INPUT;
      }
      const BoardValues Values = LoadBoard(BoardTool, Board);
      Setup = ScenarioFromJson(Document, Source, Name, &Values);
      // Notes for each setting given in the document which flag it came from, where one did.
      // Within is set so that a --field which changed only one element of a list setting is
      // credited too; a setting from the scenario file alone has no origin and its entry is left
      // untouched.
      for (const std::string &Setting : Setup.SettingsGiven) {
        const std::string Origin = Edit.OriginOf("settings." + Setting, true);
        if (!Origin.empty()) Setup.SettingsFrom[Setting] = Origin;
      }
    }
  } catch (const BoardError &Bad) {
    Err << "quorvel-sim: " << Bad.what() << "\n";
    return EXIT_BAD_INPUT;
  } catch (const ScenarioError &Bad) {
    // Leads from the refused field back to the flag. If the parser refuses uarts[0].stuck, the
    // message ends with the --field uarts.0.stuck=... that wrote it; a field from the scenario
    // file has no origin and gets no such ending.
    const std::string Origin = Edit.OriginOf(Bad.Field());
    Err << "quorvel-sim: bad scenario" << (Source.empty() ? "" : " " + TerminalText(Source, 120))
        << ": " << Bad.what() << (Origin.empty() ? "" : " (from " + TerminalText(Origin, 80) + ")")
        << "\n";
    return EXIT_BAD_INPUT;
  }

  for (const auto &[Flag, Path] : {std::pair{"--vcd", &VcdPath}, {"--timeline", &TimelinePath}}) {
    if (Given(Flag) && Path->empty()) {
      Err << "quorvel-sim: " << Flag << ": expected a file name, got an empty one\n";
      return EXIT_BAD_INPUT;
    }
    if (Path->empty()) continue;
    // An output never overwrites an input or the run's other output.
    std::error_code Ignored;
    // The first clash found is the one reported; null means that the path may be used.
    const char *Clash = nullptr;
    if (std::filesystem::is_directory(*Path, Ignored)) {
      Clash = "is a folder; expected a file name";
    } else if (!Source.empty() && SameFile(*Path, Source)) {
      Clash = "is the scenario file; choose another output";
    } else if (!BoardFlag.empty() && std::filesystem::exists(BoardFlag, Ignored) &&
               SameFile(*Path, BoardFlag)) {
      // BoardFlag may be a board's name instead of a file, so it is compared only when it exists
      // as a path.
      Clash = "is the board file; choose another output";
    } else if (Path == &TimelinePath && !VcdPath.empty() && SameFile(VcdPath, TimelinePath)) {
      // Tested only on the --timeline pass, since comparing the two outputs once is enough.
      Clash = "is the file --vcd writes too; give each output a file of its own";
    }
    if (Clash != nullptr) {
      Err << "quorvel-sim: " << Flag << " " << TerminalText(*Path, 120) << ": " << Clash << "\n";
      return EXIT_BAD_INPUT;
    }
  }
  const bool Record = !VcdPath.empty() || !TimelinePath.empty();
  Recording Recorded;
  RunResult Run;
  try {
    // Recording is asked for only when an output file needs it; otherwise the runner gets a null
    // pointer.
    Run = RunScenario(Setup, Record ? &Recorded : nullptr);
  } catch (const ScenarioError &Bad) {
    Err << "quorvel-sim: the simulated platform cannot be built: " << Bad.what() << "\n";
    return EXIT_BAD_INPUT;
  } catch (const std::exception &Failure) {
    Err << "quorvel-sim: the simulation failed: " << TerminalText(Failure.what(), 200) << "\n";
    return EXIT_INTERNAL;
  }

  if (Json) {
    Out << JsonReport(Run, Trace).dump(2, ' ', false, json::error_handler_t::replace) << "\n";
  } else {
    Out << TextReport(Run, Trace);
  }
  int Status = EXIT_COMPLETED;
  // The two files are independent: when one cannot be written, the other is still tried and the
  // report has already gone to Out. A failure only changes the exit status.
  if (!VcdPath.empty() &&
      !WriteFile("--vcd", VcdPath, Err, [&](std::ostream &F) { WriteVcd(Run, Recorded, F); })) {
    Status = EXIT_INTERNAL;
  }
  if (!TimelinePath.empty() && !WriteFile("--timeline", TimelinePath, Err, [&](std::ostream &F) {
        F << TimelineJson(Run, Recorded).dump(-1, ' ', false, json::error_handler_t::replace)
          << "\n";
      })) {
    Status = EXIT_INTERNAL;
  }
  // A boot that stopped early still has its report and files written above; this adds the reason
  // on Err.
  if (!Run.Completed) {
    Err << "quorvel-sim: stopped during " << Run.StopDuring << ": "
        << TerminalText(Run.StopMessage, 300) << "\n";
    // A failed output file keeps its status, so a wait-guard stop whose --vcd could not be written
    // returns EXIT_INTERNAL, not EXIT_STOPPED.
    if (Status == EXIT_COMPLETED) {
      Status = Run.StopKind == "wait-guard" ? EXIT_STOPPED : EXIT_INTERNAL;
    }
  }
  return Finish(Out, Err, Status);
}

}  // namespace qsim
