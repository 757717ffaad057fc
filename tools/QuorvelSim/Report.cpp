// The text and JSON forms of a run's facts.
#include "tools/QuorvelSim/Report.h"

#include <Guid/ModuleGuids.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "tools/QuorvelSim/HexText.h"
#include "tools/QuorvelSim/ScenarioJson.h"

namespace qsim {
namespace {

using json = nlohmann::ordered_json;

// Two upper-case digits per byte with one space between bytes: {0x0A, 0xFF} gives "0A FF". The
// separator goes in front of a byte and only once Text holds something, so there is no space at
// either end and an empty vector gives an empty string.
std::string HexBytes(const std::vector<uint8_t> &Bytes) {
  std::string Text;
  for (uint8_t B : Bytes) {
    char Pair[4];
    std::snprintf(Pair, sizeof(Pair), "%02X", B);
    Text += (Text.empty() ? "" : " ") + std::string(Pair);
  }
  return Text;
}

// Three decimals of a millisecond keep the text to 1 us: 1234567 ns prints as "1.235 ms". The JSON
// members carry the unrounded nanoseconds instead.
std::string Ms(uint64_t Ns) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "%.3f ms", double(Ns) / 1e6);
  return Text;
}

// Share is a fraction, not a percentage: 0.868 prints as "86.8 %".
std::string Percent(double Share) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "%.1f %%", 100.0 * Share);
  return Text;
}

std::string StatusText(EFI_STATUS Status) {
  return StatusConstantName(Status) + " (" + fake::StatusName(Status) + ")";
}

// The value is a fixed 16-digit string rather than a number, so a status with bit 63 set survives
// JSON readers that hold numbers as doubles.
json StatusJson(EFI_STATUS Status) {
  return {{"value", Hex(Status, 16)},
          {"name", StatusConstantName(Status)},
          {"text", fake::StatusName(Status)}};
}

json MarkJson(const Mark &At) { return {{"timeNs", At.TimeNs}, {"traceIndex", At.TraceIndex}}; }

// The number comes first in full, so bits without a name here still show. 0x7 gives "0x00000007
// (NV BS RT)", and 0 gives the number alone.
std::string AttributesText(uint32_t Attributes) {
  std::string Names;
  if (Attributes & EFI_VARIABLE_NON_VOLATILE) Names += " NV";
  if (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) Names += " BS";
  if (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) Names += " RT";
  // Each name was added with a space in front, and substr(1) drops the first one. It is reached
  // only when Names is not empty; on an empty string substr(1) would throw.
  return Hex(Attributes, 8) + (Names.empty() ? "" : " (" + Names.substr(1) + ")");
}

// Decodes the line control register into the usual short form: 0x03 gives "8N1", 0x1B gives "8E1".
// The stop bit flag means 1.5 stop bits with 5-bit words and 2 with longer ones, so 0x04 gives
// "5N1.5".
std::string FrameText(uint8_t Lcr) {
  const unsigned DataBits = 5 + (Lcr & 0x03);
  const char Parity = (Lcr & 0x08) ? ((Lcr & 0x10) ? 'E' : 'O') : 'N';
  const char *Stop = (Lcr & 0x04) ? (DataBits == 5 ? "1.5" : "2") : "1";
  return std::to_string(DataBits) + Parity + Stop;
}

// Lengths are counted in half bits so that 1.5 stop bits stay whole numbers: 20 gives "10", and 15
// (start bit, 5 data bits, 1.5 stop bits) gives "7.5".
std::string BitsText(unsigned HalfBits) {
  return HalfBits % 2 == 0 ? std::to_string(HalfBits / 2) : std::to_string(HalfBits / 2) + ".5";
}

// Share of line rate: the time the bytes need on the line, against the time the output
// really took from the first THR write to the last stop bit.
std::optional<double> LineShare(const UartResult &U) {
  // Without both times, or with a span that is not positive, there is no share. The times are
  // unsigned, so this test also keeps the subtraction below from wrapping and the division from
  // having a zero divisor.
  if (!U.FirstByteNs || !U.LastByteDoneNs || *U.LastByteDoneNs <= *U.FirstByteNs) {
    return std::nullopt;
  }
  // Ten bytes of 86806 ns each need 868060 ns; if the output took 1000000 ns from first write to
  // last stop bit, the share is 0.868.
  return double(U.Accepted.size() * U.ByteTimeNs) / double(*U.LastByteDoneNs - *U.FirstByteNs);
}

// Puts Prefix before each line and ends each with a line feed, also when Text lacks the last one:
// "a\nb" with two spaces gives "  a\n  b\n". A line feed at the end of Text adds no blank line,
// and empty text gives nothing.
std::string Indent(const std::string &Text, const std::string &Prefix) {
  std::string Out;
  size_t Start = 0;
  while (Start < Text.size()) {
    const size_t End = Text.find('\n', Start);
    Out += Prefix + Text.substr(Start, End == std::string::npos ? std::string::npos : End - Start) +
           "\n";
    if (End == std::string::npos) break;
    Start = End + 1;
  }
  return Out;
}

// The visible form split after each line feed, one output line per line of serial text.
std::vector<std::string> VisibleLines(const std::vector<uint8_t> &Bytes) {
  std::vector<std::string> Lines;
  std::vector<uint8_t> Line;
  for (uint8_t B : Bytes) {
    // The line feed joins its line before the test, so each finished line shows a visible \n at
    // its end, and a line without one is seen to be unfinished.
    Line.push_back(B);
    if (B == '\n') {
      Lines.push_back(VisibleText(Line));
      Line.clear();
    }
  }
  // Output that stopped in the middle of a line still gets its own entry.
  if (!Line.empty()) Lines.push_back(VisibleText(Line));
  return Lines;
}

std::string E8Text(uint32_t Value) {
  // Read from the most significant byte down, the markers spell their names.
  std::string Text;
  // Takes the bytes from bit 31 down, so 0x41424344 gives "ABCD". A byte outside printable ASCII
  // becomes a dot, which keeps the text at four characters for any value.
  for (int Shift = 24; Shift >= 0; Shift -= 8) {
    const char C = char(Value >> Shift);
    Text += (C >= 0x20 && C < 0x7F) ? C : '.';
  }
  return Text;
}

// Reads and writes share a name because the access describes its own direction. Kinds that are
// neither port, memory nor configuration accesses, such as breakpoints, count as "cpu".
std::string KindOf(const sim::Access &A) {
  switch (A.kind) {
    case sim::Access::Kind::IoRead:
    case sim::Access::Kind::IoWrite:
      return "io";
    case sim::Access::Kind::MmioRead:
    case sim::Access::Kind::MmioWrite:
      return "mmio";
    case sim::Access::Kind::PciRead:
    case sim::Access::Kind::PciWrite:
      return "pci";
    default:
      return "cpu";
  }
}

// TimeLine pads these names to five columns by subtracting their length from 5, so a new name must
// not be longer than that.
std::string EventKind(TimelineKind Kind) {
  switch (Kind) {
    case TimelineKind::FirmwareCall:
      return "fw";
    case TimelineKind::Ipmi:
      return "ipmi";
    case TimelineKind::Runner:
      return "sim";
  }
  // Reached only by a value outside the cases above. The switch has no default, so a compiler can
  // warn when a new enumerator lacks a case.
  return "sim";
}

// Levels between the named ones are legal, so anything else prints as its decimal number.
std::string TplText(uint64_t Tpl) {
  switch (Tpl) {
    case TPL_APPLICATION:
      return "TPL_APPLICATION";
    case TPL_CALLBACK:
      return "TPL_CALLBACK";
    case TPL_NOTIFY:
      return "TPL_NOTIFY";
    case TPL_HIGH_LEVEL:
      return "TPL_HIGH_LEVEL";
    default:
      return std::to_string(Tpl);
  }
}

// Compares the whole value, not single bits: a type that combines the signal flag with another
// one, such as the timer flag, prints as its hex number, so no flag is hidden.
std::string EventTypeText(uint32_t Type) {
  if (Type == EVT_NOTIFY_SIGNAL) return "EVT_NOTIFY_SIGNAL";
  if (Type == EVT_NOTIFY_WAIT) return "EVT_NOTIFY_WAIT";
  return Hex(Type, 8);
}

// A variable that exists without data is not the same as an absent one: it prints its size of 0
// and its attributes, without the colon and the bytes.
std::string VariableText(const VariableState &V) {
  if (!V.Present) return "absent";
  return std::to_string(V.Data.size()) + " bytes, attributes " + AttributesText(V.Attributes) +
         (V.Data.empty() ? "" : ": " + HexBytes(V.Data));
}

// Absent is null, while a present variable without data is an object with size 0 and an empty data
// string, so a reader can tell the two apart.
json VariableJson(const VariableState &V) {
  if (!V.Present) return nullptr;
  return {
      {"size", V.Data.size()}, {"attributes", Hex(V.Attributes, 8)}, {"data", HexBytes(V.Data)}};
}

// The status is shown only for an installed transport; in the other two modes there is no
// transport function that could return it.
std::string IpmiSetupText(const IpmiSetup &I) {
  switch (I.Mode) {
    case IpmiMode::Absent:
      return "no transport installed";
    case IpmiMode::NullInterface:
      return "transport GUID installed with a null interface";
    case IpmiMode::Present:
      return "transport returns " + StatusText(I.Status);
  }
  return "";
}

// The whole text report is for a terminal: whatever a scenario or a model put in a line, no
// control character but the line ends reaches it.
std::string TerminalLines(const std::string &Text) {
  std::string Out;
  Out.reserve(Text.size());
  size_t Start = 0;
  while (Start < Text.size()) {
    // Each line goes to TerminalText without its line feed, which is put back below, so line ends
    // survive whatever is done to control characters. A last line without a line feed does not
    // gain one.
    size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    Out += TerminalText(std::string_view(Text).substr(Start, End - Start));
    if (End < Text.size()) Out += '\n';
    // At the end of the text this moves Start one past the size, which ends the loop.
    Start = End + 1;
  }
  return Out;
}

}  // namespace

// Turns bytes into printable ASCII that can be read back without doubt: a backslash in the data is
// doubled, so it can't be taken for the start of an escape, and other escapes have exactly two hex
// digits. The byte 0x1B becomes \x1B.
std::string VisibleText(const std::vector<uint8_t> &Bytes) {
  std::string Text;
  for (uint8_t B : Bytes) {
    switch (B) {
      case '\r':
        Text += "\\r";
        break;
      case '\n':
        Text += "\\n";
        break;
      case '\t':
        Text += "\\t";
        break;
      case '\\':
        Text += "\\\\";
        break;
      default:
        if (B >= 0x20 && B < 0x7F) {
          Text += char(B);
        } else {
          char Escape[8];
          std::snprintf(Escape, sizeof(Escape), "\\x%02X", B);
          Text += Escape;
        }
    }
  }
  return Text;
}

namespace {

// The machine records a configuration access twice: the data-port cycle (io r32 0xCFC) and
// right after it the access it decodes to (pci r32 00:1f.1+0x10). The trace shows it once, as
// the decoded access. Returns the indices into T of the accesses the trace lists.
std::vector<size_t> ListedAccesses(const std::vector<sim::Access> &T) {
  // Tells whether the access at Index is a data-port cycle whose decoded form comes right after
  // it. Direction, width, value and time must all agree. A port access that fails any of these
  // stays listed, as do writes to the address port 0xCF8 and the last entry, which has nothing
  // after it.
  const auto DecodedNext = [&](size_t Index) {
    if (Index + 1 >= T.size()) return false;
    const sim::Access &Io = T[Index], &Decoded = T[Index + 1];
    const bool IoCycle =
        Io.kind == sim::Access::Kind::IoRead || Io.kind == sim::Access::Kind::IoWrite;
    // For any kind other than IoRead this looks for a configuration write, so it means something
    // only together with IoCycle.
    const bool ItsDecode = Io.kind == sim::Access::Kind::IoRead
                               ? Decoded.kind == sim::Access::Kind::PciRead
                               : Decoded.kind == sim::Access::Kind::PciWrite;
    return IoCycle && ItsDecode && Io.address >= 0xCFC && Io.address <= 0xCFF &&
           Io.width == Decoded.width && Io.value == Decoded.value && Io.timeNs == Decoded.timeNs;
  };
  // The indices come out in rising order, which the binary search in InterleavedTrace depends on.
  std::vector<size_t> Shown;
  Shown.reserve(T.size());
  for (size_t I = 0; I < T.size(); ++I) {
    if (!DecodedNext(I)) Shown.push_back(I);
  }
  return Shown;
}

// A poll shows as a short cycle of accesses that comes back unchanged (one register, or the
// two UARTs' MSRs in turn). A cycle of up to MAX_PERIOD accesses seen FOLD_FROM times or more
// is printed once with a repeat count; shorter repeats (LCR read twice during set-up) stay as
// they happened.
struct Poll {
  size_t Period = 0;  // 0: no poll starts here
  // Whole cycles, counting the first one.
  size_t Cycles = 0;
};

// First and Limit are positions in the list of shown accesses, and Same compares two such
// positions. For each period the run is extended as long as an access equals the one P places
// before it. Short periods are tried first, so a single register read over and over folds with
// period 1, not 2.
template <typename SameAccess>
Poll PollAt(size_t First, size_t Limit, const SameAccess &Same) {
  constexpr size_t MAX_PERIOD = 4;
  constexpr size_t FOLD_FROM = 4;
  for (size_t P = 1; P <= MAX_PERIOD; ++P) {
    // If this start lies at or beyond Limit, the loop does not run and Count is 1, too few to
    // fold, so a fold never reaches past Limit.
    size_t End = First + P;
    while (End < Limit && Same(End, End - P)) ++End;
    // The division drops an unfinished cycle. For A B A B A B A B A, period 1 gives a count of 1;
    // period 2 matches all nine accesses and gives 9 / 2 = 4 cycles, which folds eight and leaves
    // the last A.
    const size_t Count = (End - First) / P;
    if (Count >= FOLD_FROM) return {P, Count};
  }
  return {};
}

}  // namespace

// Merges the listed accesses with the timeline by trace index and folds polls on the way. An event
// that carries index N comes out before the access N. The result is the list the Trace section
// prints, one entry per line.
std::vector<TraceLine> InterleavedTrace(const RunResult &Run) {
  const std::vector<sim::Access> &T = Run.Trace;
  const std::vector<size_t> Shown = ListedAccesses(T);
  // Compares everything except the time, since the accesses of a poll differ in nothing else. A
  // changed value ends the run, so the read that finally satisfies a poll gets its own line.
  auto Same = [&](size_t A, size_t B) {
    const sim::Access &X = T[Shown[A]], &Y = T[Shown[B]];
    return X.kind == Y.kind && X.width == Y.width && X.address == Y.address && X.value == Y.value &&
           X.device == Y.device && X.reg == Y.reg;
  };
  std::vector<TraceLine> Lines;
  // The next timeline event to print. It only moves forward, so the timeline has to be in order of
  // trace index.
  size_t Next = 0;
  auto EmitEventsUpTo = [&](uint64_t Index) {
    // An event may carry the index of an access that is not listed, such as a folded-away
    // data-port cycle; the comparison with <= then brings it out before the next listed one.
    while (Next < Run.Timeline.size() && Run.Timeline[Next].At.TraceIndex <= Index) {
      const TimelineEvent &E = Run.Timeline[Next++];
      TraceLine Line;
      Line.TimeNs = Line.LastTimeNs = E.At.TimeNs;
      Line.Event = true;
      Line.Kind = EventKind(E.Kind);
      Line.Depth = E.Depth;
      Line.Text = E.Text + (E.Tpl != TPL_APPLICATION ? "   [at " + TplText(E.Tpl) + "]" : "");
      Lines.push_back(Line);
    }
  };
  auto Emit = [&](size_t Position) {
    const sim::Access &A = T[Shown[Position]];
    TraceLine Line;
    Line.TimeNs = Line.LastTimeNs = A.timeNs;
    Line.Kind = KindOf(A);
    Line.Text = A.Describe();
    Lines.push_back(std::move(Line));
  };
  size_t I = 0;
  while (I < Shown.size()) {
    EmitEventsUpTo(Shown[I]);
    // A fold never swallows a firmware call: listed accesses before Limit (exclusive) have no
    // timeline event between them.
    size_t Limit = Shown.size();
    if (Next < Run.Timeline.size()) {
      const uint64_t Before = Run.Timeline[Next].At.TraceIndex;
      // Turns the event's trace index into a position in Shown. With Shown = {0, 2, 3, 4, 7}, I =
      // 0 and the next event at index 4, Limit is 3: accesses 0, 2 and 3 may fold, and access 4
      // follows the event.
      Limit = size_t(std::lower_bound(Shown.begin() + I, Shown.end(), Before) - Shown.begin());
    }
    const Poll Found = PollAt(I, Limit, Same);
    if (Found.Period == 0) {
      Emit(I);
      ++I;
      continue;
    }
    // Only the first cycle is printed, and its last line carries the repeat data. Ten equal reads
    // become one line with Repeats 9 and Period 1, because the printed cycle is not counted as a
    // repeat.
    for (size_t K = 0; K < Found.Period; ++K) Emit(I + K);
    Lines.back().Repeats = Found.Cycles - 1;
    Lines.back().Period = Found.Period;
    // The time of the last access in the last whole cycle, which is where the text says the poll
    // ran until.
    Lines.back().LastTimeNs = T[Shown[I + Found.Cycles * Found.Period - 1]].timeNs;
    // Skips whole cycles only. Accesses of an unfinished cycle are looked at again from here and
    // printed in their own right.
    I += Found.Cycles * Found.Period;
  }
  // Prints what happened after the last access, and the whole timeline if the run made no
  // accesses; no index is above this bound.
  EmitEventsUpTo(UINT64_MAX);
  return Lines;
}

namespace {

// ---- The sections, in the order the report shows them ----

ReportSection Header(const RunResult &Run) {
  // Strings from the scenario and the board pass through TerminalText for the text form, while the
  // JSON members keep them unchanged.
  const Scenario &S = Run.Setup;
  std::ostringstream Out;
  Out << "quorvel-sim: scenario \"" << TerminalText(S.Name) << "\""
      << (S.Source.empty() ? " (built-in defaults)" : " (" + TerminalText(S.Source) + ")") << "\n";
  if (!S.Summary.empty()) Out << Indent(TerminalText(S.Summary), "  ");
  // The text stays empty here and is set at the end, because a board still adds a line to Out.
  ReportSection Section = {
      "",
      {{"format", REPORT_FORMAT},
       {"scenario", {{"name", S.Name}, {"summary", S.Summary}, {"source", S.Source}}}}};
  if (S.Board) {
    // Only a run on a board names one: the report of any other run stays as it was.
    Out << "board \"" << TerminalText(S.Board->Name) << "\" (" << TerminalText(S.Board->File) << ")"
        << (S.Board->Description.empty() ? "" : ": " + TerminalText(S.Board->Description)) << "\n";
    Section.Members.push_back({"board",
                               {{"name", S.Board->Name},
                                {"file", S.Board->File},
                                {"description", S.Board->Description}}});
  }
  Section.Text = Out.str();
  return Section;
}

// The entry status and the stop are independent: a driver can return from its entry point and the
// run can still stop later, in which case both are shown. Without an entry status the text says
// nothing about it and the document has null.
ReportSection Outcome(const RunResult &Run) {
  const Scenario &S = Run.Setup;
  std::ostringstream Out;
  Out << "\nOutcome\n";
  if (Run.EntryStatus) {
    Out << "  DriverImageEntry returned " << StatusText(*Run.EntryStatus) << " at "
        << Ms(Run.EntryReturnNs) << " of simulated time\n";
  }
  if (Run.Completed) {
    // With no later installation, the run has no further step worth a line; the end time is then
    // found only in the document, as endNs.
    if (S.VariableWrite.InstallLater != 0) {
      Out << "  then the Variable Write Architectural Protocol was installed "
          << S.VariableWrite.InstallLater << " time(s); the run ended at " << Ms(Run.EndNs) << "\n";
    }
  } else {
    Out << "  STOPPED during " << Run.StopDuring << " at " << Ms(Run.EndNs)
        << (Run.StopAfter.empty() ? "" : ", after " + Run.StopAfter) << ":\n    " << Run.StopMessage
        << "\n";
    if (Run.StopKind == "wait-guard") {
      Out << "    (the driver polls without a time limit; on hardware it would wait here for "
             "good)\n";
    }
  }
  json Outcome;
  Outcome["completed"] = Run.Completed;
  Outcome["entryStatus"] = Run.EntryStatus ? StatusJson(*Run.EntryStatus) : json(nullptr);
  Outcome["entryReturnNs"] = Run.EntryReturnNs;
  Outcome["endNs"] = Run.EndNs;
  Outcome["stop"] = Run.Completed ? json(nullptr)
                                  : json{{"kind", Run.StopKind},
                                         {"message", Run.StopMessage},
                                         {"during", Run.StopDuring},
                                         {"after", Run.StopAfter}};
  return {Out.str(), {{"outcome", Outcome}}};
}

// With no changed setting the text is empty, heading included, but the document still gets its
// member as an empty array. The "from" and "over" members of an entry are left out, not null, when
// they have nothing to say.
ReportSection SettingsChanged(const RunResult &Run) {
  std::ostringstream Out;
  json Settings = json::array();
  if (!Run.Settings.empty()) {
    Out << "\nSettings that differ from the build"
        << (Run.Setup.Board ? " (the reference board) or replace the board's" : "") << "\n";
  }
  for (const SettingChange &C : Run.Settings) {
    Out << "  " << C.Name << " = " << C.Value << "  (build: " << C.BuildValue
        << (C.From.empty() ? "" : "; from " + TerminalText(C.From))
        << (C.Over.empty() ? "" : ", over " + TerminalText(C.Over)) << ")\n";
    json Entry = {{"name", C.Name}, {"value", C.Value}, {"build", C.BuildValue}};
    if (!C.From.empty()) Entry["from"] = C.From;
    if (!C.Over.empty()) Entry["over"] = C.Over;
    Settings.push_back(Entry);
  }
  return {Out.str(), {{"settingsChanged", Settings}}};
}

// The line time of one UART's output, in both forms.
json LineTime(const UartResult &U, std::ostringstream &Out) {
  // Returns the JSON form and writes the matching text line to Out. A half-bit count is halved as
  // a double, so 15 gives 7.5 bits per character.
  json Time = {{"bitsPerCharacter", double(U.FrameHalfBits) / 2},
               {"byteTimeNs", U.ByteTimeNs},
               {"lineTimeNs", U.Accepted.size() * U.ByteTimeNs},
               {"wireBusyNs", U.WireBusyNs},
               {"drainAfterRunNs", U.DrainNs}};
  const std::optional<double> Share = LineShare(U);
  if (Share) {
    Time["firstByteNs"] = *U.FirstByteNs;
    Time["lastByteDoneNs"] = *U.LastByteDoneNs;
    Time["spanNs"] = *U.LastByteDoneNs - *U.FirstByteNs;
    Time["lineRateShare"] = *Share;
  } else {
    Time["lineRateShare"] = nullptr;
    // Tells a reader why lineRateShare is null; a UART with no note of its own gets "no output".
    Time["spanNote"] = U.SpanNote.empty() ? "no output" : U.SpanNote;
  }
  // A silent UART has its JSON but no text line. Serial prints one common line when no UART had
  // output.
  if (U.Accepted.empty()) return Time;
  Out << "  " << U.Name << ": " << U.Accepted.size() << " bytes x " << BitsText(U.FrameHalfBits)
      << " bits at " << U.Baud << " baud = " << Ms(U.Accepted.size() * U.ByteTimeNs)
      << " on the line";
  if (Share) {
    Out << "; the output took " << Ms(*U.LastByteDoneNs - *U.FirstByteNs) << " (first THR "
        << "write at " << Ms(*U.FirstByteNs) << ", last stop bit at " << Ms(*U.LastByteDoneNs)
        << "): " << Percent(*Share) << " of line rate\n";
  } else {
    Out << "; span not measured: " << U.SpanNote << "\n";
  }
  return Time;
}

// The serial output and, below it, the line time: one walk over the UARTs fills both.
ReportSection Serial(const RunResult &Run) {
  // The two headings each need all UARTs below them, but the walk handles one UART at a time, so
  // the line times are collected apart and appended at the end.
  std::ostringstream Out, Time;
  Out << "\nSerial output\n";
  Time << "\nLine time (simulated)\n";
  bool AnyOutput = false;
  json Uarts = json::array();
  for (const UartResult &U : Run.Uarts) {
    json Item = {{"name", U.Name}, {"where", U.Where}, {"present", U.Present}};
    // A UART that is not present has just its name, place and presence in the document. Readers
    // must not expect the other members on it.
    if (!U.Present) {
      Out << "  " << U.Name << " (" << U.Where << ")\n";
      Uarts.push_back(Item);
      continue;
    }
    Out << "  " << U.Name << " (" << U.Where << "): " << U.Transmitted.size()
        << " bytes on the wire";
    if (U.Pending != 0) Out << ", " << U.Pending << " never left the transmitter";
    if (U.Overruns != 0) Out << ", " << U.Overruns << " lost to a full FIFO";
    Out << "\n    " << (U.Baud != 0 ? std::to_string(U.Baud) + " baud" : "not clocked")
        << " (divisor " << U.Divisor << "), LCR " << Hex(U.Lcr, 2) << " (" << FrameText(U.Lcr)
        << "), MCR " << Hex(U.Mcr, 2) << ", FCR " << (U.Fcr ? Hex(*U.Fcr, 2) : "never written")
        << ", " << U.FifoDepth << "-byte transmit FIFO\n";
    // These lines come from Accepted, while the count in the heading is that of Transmitted. The
    // two can differ when bytes never left the transmitter, and the document gives both counts.
    for (const std::string &Line : VisibleLines(U.Accepted)) {
      Out << "    | " << Line << "\n";
    }
    Item["lcr"] = Hex(U.Lcr, 2);
    Item["frame"] = FrameText(U.Lcr);
    Item["mcr"] = Hex(U.Mcr, 2);
    Item["fcr"] = U.Fcr ? json(Hex(*U.Fcr, 2)) : json(nullptr);
    Item["divisor"] = U.Divisor;
    Item["baud"] = U.Baud;
    Item["txFifoDepth"] = U.FifoDepth;
    Item["accepted"] = U.Accepted.size();
    Item["transmitted"] = U.Transmitted.size();
    Item["pending"] = U.Pending;
    Item["overruns"] = U.Overruns;
    Item["hex"] = HexBytes(U.Accepted);
    Item["visible"] = VisibleText(U.Accepted);
    // Raw bytes; the document is written with invalid UTF-8 replaced (see the caller).
    Item["text"] = std::string(U.Accepted.begin(), U.Accepted.end());
    Item["time"] = LineTime(U, Time);
    AnyOutput = AnyOutput || !U.Accepted.empty();
    Uarts.push_back(Item);
  }
  // Reads the first two entries without a check, so Run.Uarts must hold at least two even when a
  // UART is not present. The text compares them only if both are; the document gives
  // uartsIdentical regardless.
  if (Run.Uarts[0].Present && Run.Uarts[1].Present) {
    Out << "  UART0 and UART1 received identical bytes: " << (Run.UartsIdentical ? "yes" : "NO")
        << "\n";
  }
  if (!AnyOutput) Time << "  no debug output\n";
  return {Out.str() + Time.str(), {{"uarts", Uarts}, {"uartsIdentical", Run.UartsIdentical}}};
}

ReportSection IpmiRequests(const RunResult &Run) {
  const IpmiSetup &Setup = Run.Setup.Ipmi;
  std::ostringstream Out;
  Out << "\nIPMI (" << IpmiSetupText(Setup) << ")\n";
  if (Run.Ipmi.empty()) Out << "  no request\n";
  json Ipmi = {{"setup", Setup.Mode == IpmiMode::Absent          ? "absent"
                         : Setup.Mode == IpmiMode::NullInterface ? "null-interface"
                                                                 : "present"}};
  // The member is missing, not null, in the modes that have no transport to return a status.
  if (Setup.Mode == IpmiMode::Present) Ipmi["transportStatus"] = StatusJson(Setup.Status);
  json Requests = json::array();
  for (size_t I = 0; I < Run.Ipmi.size(); ++I) {
    const IpmiRequestResult &Q = Run.Ipmi[I];
    // Exactly 16 data bytes are read as a GUID. The size test also guards FormatUuid, which gets a
    // bare pointer without a length.
    const bool Guid = Q.Data.size() == 16;
    // The casts to unsigned matter because an 8-bit integer is streamed as a character, not as a
    // number. Requests are numbered from 1 in the text, while the document relies on their order
    // in the array.
    Out << "  request " << I + 1 << " at " << Ms(Q.At.TimeNs) << ": NetFn " << Hex(Q.NetFunction, 2)
        << " LUN " << unsigned(Q.Lun) << " Cmd " << Hex(Q.Command, 2) << ", "
        << unsigned(Q.DataSize) << " data bytes, response capacity "
        << (Q.ResponseCapacity ? std::to_string(*Q.ResponseCapacity) : "none") << " -> "
        << StatusText(Q.Status) << "\n";
    if (Guid) Out << "    GUID  " << FormatUuid(Q.Data.data()) << "\n";
    Out << "    bytes " << HexBytes(Q.Data)
        << (Q.DataPointsIntoHob ? "  (the request points into the UUID HOB itself)" : "") << "\n";
    Requests.push_back(
        {{"at", MarkJson(Q.At)},
         {"netFunction", Hex(Q.NetFunction, 2)},
         {"lun", Q.Lun},
         {"command", Hex(Q.Command, 2)},
         {"dataSize", Q.DataSize},
         {"data", HexBytes(Q.Data)},
         {"guid", Guid ? json(FormatUuid(Q.Data.data())) : json(nullptr)},
         {"responseCapacity", Q.ResponseCapacity ? json(*Q.ResponseCapacity) : json(nullptr)},
         {"pointsIntoHob", Q.DataPointsIntoHob},
         {"status", StatusJson(Q.Status)}});
  }
  Ipmi["requests"] = Requests;
  return {Out.str(), {{"ipmi", Ipmi}}};
}

ReportSection Variable(const RunResult &Run) {
  const std::string Guid = fake::FormatGuid(gMfgSystemUuidVendorGuid);
  std::ostringstream Out;
  Out << "\nVariable MfgSystemUuid {" << Guid << "}\n";
  Out << "  before: " << VariableText(Run.VariableBefore) << "\n";
  // The note appears only if the variable was there before the run; one that was absent all along
  // just reads "absent" twice.
  Out << "  after:  " << VariableText(Run.VariableAfter)
      << (Run.VariableBefore.Present && !Run.VariableAfter.Present ? " (deleted)" : "") << "\n";
  return {Out.str(),
          {{"variable",
            {{"name", "MfgSystemUuid"},
             {"guid", Guid},
             {"before", VariableJson(Run.VariableBefore)},
             {"after", VariableJson(Run.VariableAfter)}}}}};
}

// A protocol without a known name shows as "(unknown)" in the text and as an empty name in the
// document.
ReportSection ImageProtocols(const RunResult &Run) {
  std::ostringstream Out;
  Out << "\nProtocols on the image handle\n";
  json Protocols = json::array();
  for (const ProtocolEntry &P : Run.ImageProtocols) {
    Out << "  " << P.Guid << "  " << (P.Name.empty() ? "(unknown)" : P.Name) << "\n";
    Protocols.push_back({{"guid", P.Guid}, {"name", P.Name}});
  }
  return {Out.str(), {{"imageHandleProtocols", Protocols}}};
}

ReportSection DebugMask(const RunResult &Run) {
  const MaskResult &M = Run.Mask;
  const bool ErrorLines = (M.Value & 0x80000000u) != 0;  // DEBUG_LEVEL_ERROR
  std::ostringstream Out;
  // The mask's value and whether it settled are separate facts, so the text gives both, together
  // with the source of the value.
  Out << "\nDebug print mask\n  " << Hex(M.Value, 8) << ", "
      << (M.Settled ? "settled" : "not settled") << ", from " << M.SourceText
      << "\n  DEBUG_LEVEL_ERROR lines (bit 31) " << (ErrorLines ? "are printed" : "are not printed")
      << "; debug mask protocol " << (M.ProtocolInstalled ? "installed" : "not installed") << "\n";
  return {Out.str(),
          {{"debugMask",
            {{"value", Hex(M.Value, 8)},
             {"settled", M.Settled},
             {"source", M.Source},
             {"sourceText", M.SourceText},
             {"errorLinesPrinted", ErrorLines},
             {"protocolInstalled", M.ProtocolInstalled}}}}};
}

// Assertions, breakpoints, the dead loop and its port 0xE8 markers.
ReportSection Stops(const RunResult &Run) {
  std::ostringstream Out;
  Out << "\nAssertions (" << Run.Assertions.size() << ", as printed on the console)\n";
  json Assertions = json::array();
  // The condition is shown for each assertion, and a status only where one was recorded; the
  // document has null in its place.
  for (const AssertionRecord &A : Run.Assertions) {
    Out << "  [" << A.Module << "] " << A.File << "(" << A.Line << "): " << A.Condition
        << (A.Status.empty() ? "" : "   status " + A.Status) << "\n";
    Assertions.push_back({{"module", A.Module},
                          {"file", A.File},
                          {"line", A.Line},
                          {"condition", A.Condition},
                          {"status", A.Status.empty() ? json(nullptr) : json(A.Status)}});
  }
  Out << "Breakpoints (" << Run.Breakpoints.size() << ", each resumed by the debugger)\n";
  json Breakpoints = json::array();
  for (size_t I = 0; I < Run.Breakpoints.size(); ++I) {
    const BreakpointRecord &B = Run.Breakpoints[I];
    Out << "  #" << I + 1 << " at " << Ms(B.At.TimeNs) << ", " << B.During << "\n";
    Out << "     last console line: "
        << (B.LastLine.empty() ? "(none reached the UART)" : "\"" + B.LastLine + "\"") << "\n";
    Breakpoints.push_back({{"at", MarkJson(B.At)}, {"during", B.During}, {"lastLine", B.LastLine}});
  }
  Out << "Dead loop: ";
  // The text drops the counts when the loop was never entered; the document keeps all three, so a
  // reader needs no special case.
  if (Run.DeadLoopsEntered == 0) {
    Out << "not entered\n";
  } else {
    Out << "entered " << Run.DeadLoopsEntered << " time(s), released " << Run.DeadLoopsReleased
        << " by the debugger, " << Run.DeadLoopPasses << " passes in all\n";
  }
  Out << "Port 0xE8 markers" << (Run.PortE8.empty() ? ": none" : "") << "\n";
  json E8 = json::array();
  for (const PortE8Write &W : Run.PortE8) {
    Out << "  " << Hex(W.Value, 8) << " \"" << E8Text(W.Value) << "\" at " << Ms(W.TimeNs) << "\n";
    E8.push_back({{"value", Hex(W.Value, 8)}, {"text", E8Text(W.Value)}, {"timeNs", W.TimeNs}});
  }
  return {Out.str(),
          {{"assertions", Assertions},
           {"breakpoints", Breakpoints},
           {"deadLoop",
            {{"entered", Run.DeadLoopsEntered},
             {"released", Run.DeadLoopsReleased},
             {"passes", Run.DeadLoopPasses}}},
           {"portE8", E8}}};
}

ReportSection Events(const RunResult &Run) {
  std::ostringstream Out;
  Out << "\nEvents created by the driver" << (Run.Events.empty() ? ": none" : "") << "\n";
  json Events = json::array();
  for (const EventResult &E : Run.Events) {
    Out << "  " << EventTypeText(E.Type) << " at " << TplText(E.NotifyTpl) << " -> " << E.Function
        << ": signalled " << E.SignalCount << ", notified " << E.NotifyCount
        << (E.Closed ? ", closed" : ", never closed") << "\n";
    Events.push_back({{"type", EventTypeText(E.Type)},
                      {"notifyTpl", E.NotifyTpl},
                      {"function", E.Function},
                      {"signalled", E.SignalCount},
                      {"notified", E.NotifyCount},
                      {"closed", E.Closed}});
  }
  return {Out.str(), {{"events", Events}}};
}

// The firmware calls (the text counts them; the time line lists them among the other events)
// and what the fake firmware found wrong with them.
ReportSection TimeLine(const RunResult &Run) {
  std::ostringstream Out;
  // The number counts firmware service calls only. The lines below it also list IPMI sends and
  // simulator steps, so there can be more lines than calls.
  Out << "\nTime line: " << Run.Calls.size()
      << " firmware service calls (fw), IPMI sends (ipmi), steps of the simulated world (sim)\n";
  json Calls = json::array();
  for (const CallResult &C : Run.Calls) {
    Calls.push_back({{"service", C.Service},
                     {"text", C.Text},
                     {"status", StatusJson(C.Status)},
                     {"depth", C.Depth},
                     {"tpl", C.Tpl},
                     {"at", MarkJson(C.At)}});
  }
  json Timeline = json::array();
  for (const TimelineEvent &E : Run.Timeline) {
    const std::string Kind = EventKind(E.Kind);
    char Time[32];
    std::snprintf(Time, sizeof(Time), "%10.3f ms", double(E.At.TimeNs) / 1e6);
    // Pads the kind to five columns, so "fw" gets three spaces, and then indents nested events by
    // two per depth. The subtraction is unsigned: a kind longer than five characters would wrap it
    // to a huge length and std::string would throw.
    Out << "  " << Time << "  " << Kind << std::string(5 - Kind.size(), ' ')
        << std::string(2 * E.Depth, ' ') << E.Text
        << (E.Tpl != TPL_APPLICATION ? "   [at " + TplText(E.Tpl) + "]" : "") << "\n";
    Timeline.push_back({{"kind", Kind},
                        {"text", E.Text},
                        {"depth", E.Depth},
                        {"tpl", E.Tpl},
                        {"at", MarkJson(E.At)}});
  }
  // The heading appears only with something under it, but the document always has the
  // firmwareFaults array.
  if (!Run.FirmwareFaults.empty()) {
    Out << "Firmware faults (what real firmware would assert on)\n";
    for (const std::string &F : Run.FirmwareFaults) Out << "  " << F << "\n";
  }
  return {
      Out.str(),
      {{"firmwareCalls", Calls}, {"timeline", Timeline}, {"firmwareFaults", Run.FirmwareFaults}}};
}

ReportSection Hardware(const RunResult &Run) {
  // The text lists the first few unclaimed accesses; the document has them all.
  constexpr size_t UNCLAIMED_SHOWN = 8;
  std::ostringstream Out;
  // Accesses past the trace limit are counted but not stored, so the total is the sum of both. It
  // counts raw entries: a configuration data-port cycle and its decoded access are two here,
  // though the trace section lists one line for them.
  Out << "\nHardware accesses: " << Run.Trace.size() + Run.TraceDropped;
  if (Run.TraceDropped != 0) Out << " (" << Run.TraceDropped << " beyond the trace limit)";
  Out << "; unclaimed: " << Run.Unclaimed.size() << "\n";
  json Unclaimed = json::array();
  for (size_t I = 0; I < Run.Unclaimed.size(); ++I) {
    const std::string Access = Run.Unclaimed[I].Describe();
    // The limit applies to the text alone. With ten unclaimed accesses the text shows eight and an
    // ellipsis, and the array still receives all ten.
    if (I < UNCLAIMED_SHOWN) Out << "  " << Access << "\n";
    Unclaimed.push_back(Access);
  }
  if (Run.Unclaimed.size() > UNCLAIMED_SHOWN) Out << "  ...\n";
  return {Out.str(),
          {{"hardware",
            {{"accesses", Run.Trace.size() + Run.TraceDropped},
             {"beyondTraceLimit", Run.TraceDropped},
             {"unclaimed", Unclaimed}}}}};
}

ReportSection Trace(const RunResult &Run) {
  std::ostringstream Out;
  Out << "\nTrace (hardware accesses, with firmware calls marked >>)\n";
  json Trace = json::array();
  for (const TraceLine &L : InterleavedTrace(Run)) {
    char Time[32];
    std::snprintf(Time, sizeof(Time), "%12.3f us", double(L.TimeNs) / 1e3);
    Out << "  " << Time << "  ";
    json Line = {{"timeNs", L.TimeNs}, {"kind", L.Kind}, {"text", L.Text}};
    // Event lines carry the >> mark and their call depth, and only they get a depth member.
    if (L.Event) {
      Out << ">> " << L.Kind << " " << std::string(2 * L.Depth, ' ') << L.Text << "\n";
      Line["depth"] = L.Depth;
    } else {
      Out << L.Text;
      // Zero repeats means the line was not folded. For a poll of two registers seen ten times,
      // the second line reads "these 2 lines repeated 9 more times", since Repeats leaves out the
      // printed cycle.
      if (L.Repeats != 0) {
        char Until[48];
        std::snprintf(Until, sizeof(Until), "%.3f us", double(L.LastTimeNs) / 1e3);
        Out << "   ("
            << (L.Period == 1 ? "repeated "
                              : "these " + std::to_string(L.Period) + " lines repeated ")
            << L.Repeats << " more times, the same, until " << Until << ")";
      }
      Out << "\n";
    }
    // The three members are present only on the last line of a folded cycle. To expand the trace,
    // a reader repeats the last "period" lines "repeats" more times.
    if (L.Repeats != 0) {
      Line["repeats"] = L.Repeats;
      Line["period"] = L.Period;
      Line["lastTimeNs"] = L.LastTimeNs;
    }
    Trace.push_back(Line);
  }
  return {Out.str(), {{"trace", Trace}}};
}

// The usual bus:device.function form in lower-case hex, as in 00:1f.1, unlike the upper-case
// digits of Hex.
std::string PlaceText(uint8_t Bus, uint8_t Device, uint8_t Function) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "%02x:%02x.%x", Bus, Device, Function);
  return Text;
}

// The PCI path's devices after the boot, the configuration writes that reached them and the
// address left in 0xCF8; null without a path.
ReportSection PciPathSection(const RunResult &Run) {
  // Without a path the text says nothing, but the member is still there as null, so the document
  // has the same top-level members for every run without a trace, apart from the board.
  if (Run.PciPath.empty()) return {"", {{"pciPath", nullptr}}};
  std::ostringstream Out;
  Out << "\nPCI path after the boot\n";
  json Devices = json::array();
  for (const PciPathDevice &D : Run.PciPath) {
    json Item = {{"at", PlaceText(D.Bus, D.Device, D.Function)},
                 {"bridge", D.Bridge},
                 {"command", Hex(D.Command, 4)}};
    Out << "  " << PlaceText(D.Bus, D.Device, D.Function) << " command " << Hex(D.Command, 4);
    // Bridges and other devices have different members: a bridge gives its bus range and I/O
    // window, any other device its BAR0. The "bridge" member tells a reader which set to expect.
    if (D.Bridge) {
      Item["secondary"] = D.Secondary;
      Item["subordinate"] = D.Subordinate;
      Item["ioBase"] = Hex(D.IoBase, 2);
      Item["ioLimit"] = Hex(D.IoLimit, 2);
      Item["ioUpper"] = Hex(D.IoUpper, 8);
      Out << ", buses " << unsigned(D.Secondary) << ".." << unsigned(D.Subordinate)
          << ", I/O base/limit " << Hex(D.IoBase, 2) << "/" << Hex(D.IoLimit, 2) << "\n";
    } else {
      Item["bar0"] = Hex(D.Bar0, 8);
      Out << ", BAR0 " << Hex(D.Bar0, 8) << "\n";
    }
    Devices.push_back(Item);
  }
  json Writes = json::array();
  for (const PciConfigWrite &W : Run.PciPathWrites) {
    // The width is in bytes and each byte takes two digits, so a 2-byte write of 7 appears as
    // 0x0007.
    Writes.push_back({{"at", PlaceText(W.Bus, W.Device, W.Function)},
                      {"offset", Hex(W.Offset, 2)},
                      {"width", W.Width},
                      {"value", Hex(W.Value, W.Width * 2)}});
  }
  Out << "  " << Run.PciPathWrites.size() << " configuration writes and " << Run.PciPathReads
      << " reads reached them; 0xCF8 left at "
      << (Run.LastCf8 ? Hex(*Run.LastCf8, 8) : std::string("(never written)")) << "\n";
  return {Out.str(),
          {{"pciPath",
            {{"devices", Devices},
             {"configWrites", Writes},
             {"configReads", Run.PciPathReads},
             {"cf8", Run.LastCf8 ? json(Hex(*Run.LastCf8, 8)) : json(nullptr)}}}}};
}

}  // namespace

// The order of this list is the order of both the text and the document's members. Each section
// brings its two forms together, so a new one needs only a function and an entry here. The trace
// comes last because it is optional and can be long.
ReportModel BuildReport(const RunResult &Run, bool WithTrace) {
  ReportModel Model = {Header(Run),        Outcome(Run),  SettingsChanged(Run), Serial(Run),
                       IpmiRequests(Run),  Variable(Run), ImageProtocols(Run),  DebugMask(Run),
                       Stops(Run),         Events(Run),   TimeLine(Run),        Hardware(Run),
                       PciPathSection(Run)};
  if (WithTrace) Model.push_back(Trace(Run));
  return Model;
}

std::string RenderText(const ReportModel &Model) {
  std::string Text;
  for (const ReportSection &Section : Model) Text += Section.Text;
  // Filtering the joined text once, at the very end, covers strings that the sections wrote
  // without calling TerminalText themselves, such as stop messages and assertion conditions.
  return TerminalLines(Text);
}

// The document type keeps members in the order they are added, so they appear in section order,
// not sorted by name. Starting from an object makes an empty model give {} and not null.
json RenderJson(const ReportModel &Model) {
  json Document = json::object();
  for (const ReportSection &Section : Model) {
    for (const auto &[Name, Value] : Section.Members) {
      // Assigning to an existing name would silently replace the first section's data, so a clash
      // between sections is reported as a programming error.
      if (Document.contains(Name)) {
        throw std::logic_error("quorvel-sim report: two sections give the member \"" + Name + "\"");
      }
      Document[Name] = Value;
    }
  }
  return Document;
}

// Builds the whole model, JSON values included, and keeps only the text. A caller that wants both
// forms can call BuildReport once and render the same model twice.
std::string TextReport(const RunResult &Run, bool WithTrace) {
  return RenderText(BuildReport(Run, WithTrace));
}

// The "text" member of a UART can hold bytes that are not valid UTF-8, on which the JSON library's
// dump() throws by default, so the caller has to choose an error handler that replaces or ignores
// them.
json JsonReport(const RunResult &Run, bool WithTrace) {
  return RenderJson(BuildReport(Run, WithTrace));
}

}  // namespace qsim
