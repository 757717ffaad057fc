// Flags become edits of the scenario document, so that one parser checks every value whether
// it came from a file or from the command line; an error names the flag that gave the field.
#include "Tools/QuorvelSim/CommandLine.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <iomanip>
#include <utility>
#include <vector>

#include "Tools/QuorvelSim/Report.h"
#include "Tools/QuorvelSim/Runner.h"
#include "Tools/QuorvelSim/ScenarioJson.h"

namespace qsim {
namespace {

using nlohmann::json;

// Builds one JSON document from an optional scenario file and the flags, has ScenarioFromJson turn
// it into a Scenario, runs that and prints the report. The flags are applied in a fixed order, not
// the order typed: --field comes first, so a dedicated flag for the same field overrides it. Flags
// of the wrong shape fail early as FlagError; wrong values surface later as ScenarioError, whose
// field Edits maps back to a flag. Reports go to Out and complaints to Err.
class FlagError : public std::runtime_error {
 public:
  // The parts read as one sentence, for example: --var-write: expected at-entry, never, or
  // later:K, got "soon".
  FlagError(const std::string &Flag, const std::string &Expected, const std::string &Got)
      : std::runtime_error(Flag + ": expected " + Expected + ", got \"" + Got + "\"") {}
};

// A flag value: JSON when it reads as JSON (numbers, true/false, lists, objects), otherwise
// the text itself, so "0x1F" and "EFI_NOT_FOUND" need no quotes.
json FlagValue(const std::string &Text) {
  // With exceptions off, a parse failure comes back as a discarded value. JSON has no hexadecimal,
  // so "31" becomes a number while "0x1F" stays text for the scenario parser to read.
  json Value = json::parse(Text, nullptr, /*allow_exceptions=*/false);
  if (Value.is_discarded() || Value.is_string()) return Text;
  return Value;
}

std::pair<std::string, std::string> SplitAssignment(const std::string &Flag,
                                                    const std::string &Text,
                                                    const std::string &Form) {
  // Splits at the first equals sign, so the value may contain more of them or be empty, but the
  // name may not be empty: "a=b=c" gives "a" and "b=c", and "=b" is refused.
  const size_t Equals = Text.find('=');
  if (Equals == std::string::npos || Equals == 0) throw FlagError(Flag, Form, Text);
  return {Text.substr(0, Equals), Text.substr(Equals + 1)};
}

// Document edits, each remembering the field path it wrote (in the parser's notation) and
// the flag that wrote it.
class Edits {
 public:
  // Keeps a reference, so the document must outlive this object. Assigning a loaded file to the
  // document afterwards is fine, since the reference still names the same variable.
  explicit Edits(json &Document) : mDocument(Document) {}

  // Field names the path as the scenario parser does, when that differs from a.b[0].c.
  void Set(const std::vector<std::string> &Path, json Value, const std::string &Flag,
           const std::string &ParserField = "") {
    // Walks down the path one part at a time, creating what is missing, while Field collects the
    // same path in parser notation: uarts, 0, stuck becomes "uarts[0].stuck".
    json *At = &mDocument;
    std::string Field;
    for (size_t I = 0; I < Path.size(); ++I) {
      const std::string &Part = Path[I];
      const bool Numeric =
          !Part.empty() && Part.find_first_not_of("0123456789") == std::string::npos;
      // Digits are a list index where the document has a list or nothing yet; in an existing
      // object they are an ordinary key.
      if (Numeric && (At->is_array() || At->is_null())) {
        const size_t Index = std::stoul(Part);
        // The bound keeps a mistyped index from padding the list with a huge number of nulls.
        if (Index > 64) throw FlagError(Flag, "a list index below 64", Part);
        if (At->is_null()) *At = json::array();
        while (At->size() <= Index) At->push_back(nullptr);
        // The element's address is taken after the padding, because push_back may move the list's
        // storage. Index 2 in a new list leaves two nulls in front of it.
        At = &(*At)[Index];
        Field += "[" + Part + "]";
      } else {
        // A value that is not an object, such as a number from the file, is replaced here, so a
        // deeper path overrides it.
        if (!At->is_object()) *At = json::object();
        // Indexing a missing key inserts null, which leaves the next part free to make it a list
        // or an object.
        At = &(*At)[Part];
        Field += (Field.empty() ? "" : ".") + Part;
      }
    }
    *At = std::move(Value);
    // Recorded after the write, so a path refused halfway leaves no origin behind.
    mOrigins.push_back({ParserField.empty() ? Field : ParserField, Flag});
  }

  // Adds to the list the file gave, or starts one. The origin uses the final position: after two
  // failures in the file, the first --fail is recorded as "failures[2]".
  void Append(const std::string &Key, json Value, const std::string &Flag) {
    json &List = mDocument[Key];
    if (!List.is_array()) List = json::array();
    List.push_back(std::move(Value));
    mOrigins.push_back({Key + "[" + std::to_string(List.size() - 1) + "]", Flag});
  }

  // The flag that gave this field (or a field containing it), if one did.
  std::string OriginOf(const std::string &Field) const {
    // Searches from the newest edit back, so when two flags wrote the same field the one whose
    // value survived is named.
    for (auto It = mOrigins.rbegin(); It != mOrigins.rend(); ++It) {
      const std::string &Prefix = It->first;
      // A match must end at the end of the field or at a dot or bracket. Without that, an edit of
      // "variable" would also claim an error in "variableWriteProtocol".
      if (Field.compare(0, Prefix.size(), Prefix) == 0 &&
          (Field.size() == Prefix.size() || Field[Prefix.size()] == '.' ||
           Field[Prefix.size()] == '[')) {
        return It->second;
      }
    }
    // Empty means that no flag wrote the field, so the value came from the file or was never
    // given.
    return "";
  }

 private:
  json &mDocument;
  // In order of writing; the first of each pair is the field path, the second the flag text shown
  // to the user.
  std::vector<std::pair<std::string, std::string>> mOrigins;
};

// Always returns at least one part. Empty parts are kept, so "a..b" gives "a", "" and "b".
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

// Builds one entry for the failures list. "CreateEvent=EFI_OUT_OF_RESOURCES,skip=1,count=2" gives
// that service and status with skip 1 and count 2; parts not given are left out of the entry.
// Status names and numbers are not checked here.
json FailureFlag(const std::string &Text) {
  const std::string Form =
      "SERVICE=STATUS[,skip=N][,count=N|always] such as CreateEvent=EFI_OUT_OF_RESOURCES";
  auto [Service, Rest] = SplitAssignment("--fail", Text, Form);
  json Failure = {{"service", Service}};
  size_t Start = 0;
  bool First = true;
  // The <= lets an empty remainder through once, so the status is set even for "CreateEvent=" and
  // a trailing comma yields an empty part, which is refused below.
  while (Start <= Rest.size()) {
    const size_t Comma = Rest.find(',', Start);
    const std::string Part =
        Rest.substr(Start, Comma == std::string::npos ? std::string::npos : Comma - Start);
    if (First) {
      Failure["status"] = Part;
      First = false;
    } else if (Part == "always") {
      // Same field as count=N, so when both are given the later one wins.
      Failure["count"] = "always";
    } else if (Part.rfind("skip=", 0) == 0) {
      Failure["skip"] = FlagValue(Part.substr(5));
    } else if (Part.rfind("count=", 0) == 0) {
      Failure["count"] = FlagValue(Part.substr(6));
    } else {
      throw FlagError("--fail", Form, Text);
    }
    if (Comma == std::string::npos) break;
    Start = Comma + 1;
  }
  return Failure;
}

json VariableFlag(const std::string &Text) {
  if (Text == "absent") return "absent";
  const size_t At = Text.find('@');
  // Without an @ the position is npos, and substr then takes the whole text as the size.
  const std::string Size = Text.substr(0, At);
  // Checking for digits first matters because stoul would accept a sign, leading blanks or
  // trailing text.
  if (Size.empty() || Size.find_first_not_of("0123456789") != std::string::npos) {
    throw FlagError("--variable", "absent, SIZE or SIZE@ATTRIBUTES such as 16@0x7", Text);
  }
  json Variable = {{"size", std::stoul(Size)}};
  // Attributes stay text, so "16@0x7" gives size 16 and attributes "0x7".
  if (At != std::string::npos) Variable["attributes"] = Text.substr(At + 1);
  return Variable;
}

json VariableWriteFlag(const std::string &Text) {
  if (Text == "at-entry" || Text == "never") return Text;
  if (Text.rfind("later:", 0) == 0) {
    // The JSON library reads a list of pairs that each start with a string as an object, so
    // "later:3" becomes an object with atEntry false and installLater 3.
    return {{"atEntry", false}, {"installLater", FlagValue(Text.substr(6))}};
  }
  throw FlagError("--var-write", "at-entry, never, or later:K", Text);
}

// A path to an existing file wins over a scenario of the same name; otherwise ".json" is added and
// the name is looked up in the directory.
std::string ResolveScenario(const std::string &Given, const std::string &Directory) {
  namespace fs = std::filesystem;
  if (fs::is_regular_file(Given)) return Given;
  const fs::path Named = fs::path(Directory) / (Given + ".json");
  if (fs::is_regular_file(Named)) return Named.string();
  throw ScenarioError("scenario",
                      "a scenario file, or a name that --list shows (looked in " + Directory + ")",
                      "\"" + Given + "\"");
}

}  // namespace

int RunCommandLine(int Argc, const char *const *Argv, std::ostream &Out, std::ostream &Err,
                   const std::string &DefaultScenarioDirectory) {
  CLI::App App{
      "quorvel-sim: boots the Quorvel driver's real logic on a simulated machine and a fake UEFI "
      "firmware, and reports everything it did.\n"
      "Exit status: 0 the boot ran to its end, 2 bad input, 3 the driver stopped at the wait "
      "guard (it would hang on hardware), 1 the tool failed."};
  App.name("quorvel-sim");
  // The parser writes into these locals by reference. An empty string stands for a flag that was
  // not given, so an empty value passed explicitly has no effect either.
  std::string ScenarioArgument;
  std::string Directory = DefaultScenarioDirectory;
  bool List = false, Json = false, Trace = false, NoConfigurationTables = false;
  std::vector<std::string> SetFlags, CmosFlags, FailFlags, FieldFlags;
  std::string UuidHob, MaskHob, Variable, VariableWrite, IpmiFlag, Marker, DeadLoopRelease;

  App.add_option("scenario", ScenarioArgument,
                 "scenario file, or the name of an example scenario (see --list); without one "
                 "the built-in defaults run (UUID HOB, transport, variable writes ready)");
  App.add_flag("--list", List, "list the example scenarios, one line each");
  App.add_flag("--json", Json, "write the report as one JSON document");
  App.add_flag("--trace", Trace,
               "add every hardware access in order, with the firmware calls interleaved");
  App.add_option("--scenarios", Directory, "directory of the example scenarios");
  App.add_option("--set", SetFlags, "module setting NAME=VALUE (e.g. DebugPropertyMask=0x2F)");
  App.add_option("--cmos", CmosFlags, "CMOS byte INDEX=VALUE (e.g. 0x6f=0x02)");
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
  App.add_option("--fail", FailFlags, "SERVICE=STATUS[,skip=N][,count=N|always]");
  App.add_option("--marker", Marker, "environment marker (PCI 00:00.0 offset 0xFC)");
  App.add_option("--dead-loop-release", DeadLoopRelease,
                 "passes after which the debugger ends the assertion dead loop (0 = never)");
  App.add_option("--field", FieldFlags,
                 "any scenario field PATH=VALUE, e.g. uarts.0.stuck=true or "
                 "superIo.device3Activation=0x01");

  try {
    // Must come before the ParseError handler: the help request derives from that class and would
    // otherwise be reported as bad input.
    App.parse(Argc, Argv);
  } catch (const CLI::CallForHelp &) {
    Out << App.help();
    return kExitCompleted;
  } catch (const CLI::ParseError &Error) {
    Err << "quorvel-sim: " << Error.what() << "\nRun with --help for the forms.\n";
    return kExitBadInput;
  }

  // Listing returns before any scenario is read, so a scenario argument beside --list is ignored.
  if (List) {
    const std::vector<ScenarioListing> Found = ListScenarios(Directory);
    if (Found.empty()) {
      Err << "quorvel-sim: no scenarios in " << Directory << "\n";
      return kExitBadInput;
    }
    // The longest name sets the column width, so the summaries line up.
    size_t Width = 0;
    for (const ScenarioListing &S : Found) Width = std::max(Width, S.Name.size());
    for (const ScenarioListing &S : Found) {
      Out << std::left << std::setw(int(Width)) << S.Name << "  " << S.Summary << "\n";
    }
    return kExitCompleted;
  }

  json Document = json::object();
  // Source stays empty when the run starts from an empty document, and the error text below then
  // leaves out the file name.
  std::string Source, Name = "default";
  Edits Edit(Document);
  try {
    if (!ScenarioArgument.empty()) {
      Source = ResolveScenario(ScenarioArgument, Directory);
      Document = ReadScenarioDocument(Source);
      // Checked before the edits, because Set would quietly replace a list or number at the top
      // with an object and lose the file's content.
      if (!Document.is_object()) {
        throw ScenarioError(Source, "a JSON object at the top of the scenario file");
      }
      Name = std::filesystem::path(Source).stem().string();
    }
    for (const std::string &F : FieldFlags) {
      auto [Path, Value] = SplitAssignment("--field", F, "PATH=VALUE such as uarts.0.stuck=true");
      Edit.Set(SplitPath(Path), FlagValue(Value), "--field " + F);
    }
    for (const std::string &F : SetFlags) {
      auto [Setting, Value] =
          SplitAssignment("--set", F, "NAME=VALUE such as DebugPropertyMask=0x2F");
      Edit.Set({"settings", Setting}, FlagValue(Value), "--set " + F);
    }
    for (const std::string &F : CmosFlags) {
      auto [Index, Value] = SplitAssignment("--cmos", F, "INDEX=VALUE such as 0x6f=0x02");
      // The parser names this field with a quoted key, as in cmos["0x6f"], so that form is passed
      // for the origin lookup. The value goes in as text.
      Edit.Set({"cmos", Index}, Value, "--cmos " + F, "cmos[\"" + Index + "\"]");
    }
    // One flag covers several forms: "absent" and a GUID stay text, while a braced value is parsed
    // into an object.
    if (!UuidHob.empty()) Edit.Set({"hobs", "systemUuid"}, FlagValue(UuidHob), "--uuid-hob");
    if (!MaskHob.empty()) Edit.Set({"hobs", "debugMask"}, FlagValue(MaskHob), "--mask-hob");
    if (NoConfigurationTables) {
      Edit.Set({"configurationTables"}, false, "--no-config-tables");
    }
    if (!Variable.empty()) Edit.Set({"variable"}, VariableFlag(Variable), "--variable");
    if (!VariableWrite.empty()) {
      Edit.Set({"variableWriteProtocol"}, VariableWriteFlag(VariableWrite), "--var-write");
    }
    if (!IpmiFlag.empty()) Edit.Set({"ipmi"}, IpmiFlag, "--ipmi");
    for (const std::string &F : FailFlags) Edit.Append("failures", FailureFlag(F), "--fail " + F);
    if (!Marker.empty()) Edit.Set({"environmentMarker"}, FlagValue(Marker), "--marker");
    if (!DeadLoopRelease.empty()) {
      Edit.Set({"debugger", "deadLoopRelease"}, FlagValue(DeadLoopRelease), "--dead-loop-release");
    }
  } catch (const FlagError &Bad) {
    Err << "quorvel-sim: " << Bad.what() << "\n";
    return kExitBadInput;
  } catch (const ScenarioError &Bad) {
    Err << "quorvel-sim: bad input: " << Bad.what() << "\n";
    return kExitBadInput;
  }

  Scenario Setup;
  try {
    // Field values are checked here, after all edits, so a bad value in the file does no harm if a
    // flag has replaced it.
    Setup = ScenarioFromJson(Document, Source, Name);
  } catch (const ScenarioError &Bad) {
    // Adds the guilty flag to the message when one wrote the field or something containing it.
    const std::string Origin = Edit.OriginOf(Bad.Field());
    Err << "quorvel-sim: bad scenario" << (Source.empty() ? "" : " " + Source) << ": " << Bad.what()
        << (Origin.empty() ? "" : " (from " + Origin + ")") << "\n";
    return kExitBadInput;
  }

  RunResult Run;
  try {
    // A platform that cannot be built counts as bad input, any other exception as a failure of the
    // tool, and the exit codes differ accordingly.
    Run = RunScenario(Setup);
  } catch (const ScenarioError &Bad) {
    Err << "quorvel-sim: the simulated platform cannot be built: " << Bad.what() << "\n";
    return kExitBadInput;
  } catch (const std::exception &Failure) {
    Err << "quorvel-sim: the simulation failed: " << Failure.what() << "\n";
    return kExitInternal;
  }

  if (Json) {
    // The replace handler turns invalid UTF-8 in a string into the replacement character; the
    // default would throw and lose the report.
    Out << JsonReport(Run, Trace).dump(2, ' ', false, json::error_handler_t::replace) << "\n";
  } else {
    Out << TextReport(Run, Trace);
  }
  // Tested after the report is written, so a stopped run still shows what happened up to that
  // point. The message goes to Err, which keeps JSON on Out parseable.
  if (!Run.Completed) {
    Err << "quorvel-sim: stopped during " << Run.StopDuring << ": " << Run.StopMessage << "\n";
    return Run.StopKind == "wait-guard" ? kExitStopped : kExitInternal;
  }
  return kExitCompleted;
}

}  // namespace qsim
