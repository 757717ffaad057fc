/*
 * Turns a finished run and its recording into one trace-event JSON document, with a single process
 * and a track for each source of events. TimelineJson names the fixed tracks, then appends events
 * source by source, so the array is not in time order. Times arrive in nanoseconds and pass
 * through Us on their way into an event. The run supplies calls, requests and UART totals, while
 * the recording supplies frames, KCS exchanges, CPU moments and access counts.
 */
#include "tools/QuorvelSim/Timeline.h"

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "tools/QuorvelSim/Vcd.h"

namespace qsim {
namespace {

using nlohmann::json;

constexpr int PID = 1;
constexpr int TID_SERVICES = 1;
constexpr int TID_RUNNER = 2;
constexpr int TID_IPMI = 3;
constexpr int TID_KCS = 4;
constexpr int TID_CPU = 5;
// Must stay above the fixed ids. The first UART present takes 10 and 11, the next 12 and 13.
constexpr int TID_FIRST_UART = 10;  // then two tracks per UART
constexpr double NS_PER_US = 1000.0;
constexpr size_t BURST_NAME_CHARS = 48;

// The format counts ts and dur in microseconds. The fraction keeps the nanoseconds, so 1500 ns
// becomes 1.5.
double Us(uint64_t Ns) { return double(Ns) / NS_PER_US; }

json Event(const std::string &Name, const char *Phase, uint64_t AtNs, int Tid) {
  return json{{"name", Name}, {"ph", Phase}, {"ts", Us(AtNs)}, {"pid", PID}, {"tid", Tid}};
}

// An end before the start gives a duration of 0, where the unsigned subtraction would wrap to a
// huge one.
json Slice(const std::string &Name, uint64_t StartNs, uint64_t EndNs, int Tid) {
  json E = Event(Name, "X", StartNs, Tid);
  E["dur"] = Us(EndNs > StartNs ? EndNs - StartNs : 0);
  return E;
}

// Scope "t" keeps the mark on its own track; "g" draws it across all of them.
json Instant(const std::string &Name, uint64_t AtNs, int Tid, const char *Scope = "t") {
  json E = Event(Name, "i", AtNs, Tid);
  E["s"] = Scope;
  return E;
}

json ThreadName(int Tid, const std::string &Name) {
  return json{
      {"name", "thread_name"}, {"ph", "M"}, {"pid", PID}, {"tid", Tid}, {"args", {{"name", Name}}}};
}

// Printable text of a burst's bytes, for its name.
std::string Shown(const std::vector<uint8_t> &Bytes) {
  std::string Text;
  for (const uint8_t B : Bytes) {
    if (B == '\n') {
      Text += "\\n";
    } else if (B == '\r') {
      Text += "\\r";
    } else if (B >= 0x20 && B < 0x7F) {
      Text += char(B);
    } else {
      Text += '.';
    }
  }
  // The limit applies to the escaped text, so a newline uses two of the 48 characters.
  if (Text.size() > BURST_NAME_CHARS) Text = Text.substr(0, BURST_NAME_CHARS) + "...";
  return Text;
}

// Bursts go on Tid and the line-time slices on Tid + 1. Without a recording, only the span taken
// from U can be drawn.
void AddUart(json &Events, const UartResult &U, const UartRecord *Recorded, int Tid) {
  Events.push_back(ThreadName(Tid, U.Name));
  Events.push_back(ThreadName(Tid + 1, U.Name + " line time"));
  if (Recorded != nullptr) {
    // A burst: frames that follow each other without an idle bit between them.
    const std::vector<UartFrameRecord> &F = Recorded->Frames;
    size_t First = 0;
    for (size_t I = 0; I < F.size(); ++I) {
      const uint64_t End = LevelsOf(F[I]).EndNs;
      // Frames at 0-100, 100-200 and 250-350 give a burst of two and a burst of one. A stopped
      // frame closes its burst even if the next starts right at its end, and the last frame closes
      // whatever is open.
      if (I + 1 < F.size() && F[I + 1].StartNs == End && !F[I].StoppedNs) continue;
      std::vector<uint8_t> Bytes;
      for (size_t K = First; K <= I; ++K) Bytes.push_back(F[K].Byte);
      json E = Slice(std::to_string(Bytes.size()) + " bytes: " + Shown(Bytes), F[First].StartNs,
                     End, Tid);
      E["args"] = {{"bytes", Bytes.size()}, {"divisor", F[First].Divisor}, {"lcr", F[First].Lcr}};
      Events.push_back(E);
      First = I + 1;
    }
    // This slice has the calculated length, laid from the first start bit; the span below is the
    // measured one.
    if (!F.empty() && U.ByteTimeNs != 0 && !U.Transmitted.empty()) {
      json Line = Slice("line time", F.front().StartNs, F.front().StartNs + U.LineTimeNs, Tid + 1);
      Line["args"] = {
          {"characters", U.Transmitted.size()}, {"byteTimeNs", U.ByteTimeNs}, {"baud", U.Baud}};
      Events.push_back(Line);
    }
  }
  if (U.FirstByteNs && U.LastByteDoneNs) {
    json Span =
        Slice("first THR write to last stop bit", *U.FirstByteNs, *U.LastByteDoneNs, Tid + 1);
    Span["args"] = {{"lineTimeNs", U.LineTimeNs}, {"spanNs", *U.LastByteDoneNs - *U.FirstByteNs}};
    Events.push_back(Span);
  }
}

}  // namespace

json TimelineJson(const RunResult &Run, const Recording &Record) {
  json Events = json::array();
  Events.push_back(json{{"name", "process_name"},
                        {"ph", "M"},
                        {"pid", PID},
                        {"tid", 0},
                        {"args", {{"name", "quorvel-sim " + Run.Setup.Name}}}});
  Events.push_back(ThreadName(TID_SERVICES, "firmware services"));
  Events.push_back(ThreadName(TID_RUNNER, "runner"));
  Events.push_back(ThreadName(TID_IPMI, "IPMI"));
  Events.push_back(ThreadName(TID_KCS, "KCS interface"));
  Events.push_back(ThreadName(TID_CPU, "CPU"));

  for (const CallResult &C : Run.Calls) {
    // A call without an end time has no length to draw, so it becomes an instant.
    json E = C.EndNs ? Slice(C.Service, C.At.TimeNs, *C.EndNs, TID_SERVICES)
                     : Instant(C.Service, C.At.TimeNs, TID_SERVICES);
    E["args"] = {{"call", C.Text}, {"tpl", C.Tpl}, {"depth", C.Depth}};
    Events.push_back(E);
  }
  for (const TimelineEvent &T : Run.Timeline) {
    if (T.Kind == TimelineKind::Runner) Events.push_back(Instant(T.Text, T.At.TimeNs, TID_RUNNER));
  }
  for (const IpmiRequestResult &Q : Run.Ipmi) {
    char Name[64];
    std::snprintf(Name, sizeof(Name), "SendIpmiCommand NetFn 0x%02X Cmd 0x%02X", Q.NetFunction,
                  Q.Command);
    // Start and end are equal, so the request has zero length here; the time its exchange took
    // shows on the KCS track.
    json E = Slice(Name, Q.At.TimeNs, Q.At.TimeNs, TID_IPMI);
    E["args"] = {{"status", fake::StatusName(Q.Status)}, {"dataBytes", Q.DataSize}};
    Events.push_back(E);
  }
  for (const KcsExchangeRecord &X : Record.KcsExchanges()) {
    json E = Slice("KCS " + X.Request, X.StartNs, X.EndNs, TID_KCS);
    E["args"] = {{"status", X.KcsStatus}, {"scenarioStatus", X.ScenarioStatus}};
    // Left out when there is none, because 0 is itself a valid completion code.
    if (X.CompletionCode) E["args"]["completionCode"] = *X.CompletionCode;
    if (!X.Note.empty()) E["args"]["note"] = X.Note;
    Events.push_back(E);
  }

  int Tid = TID_FIRST_UART;
  const UartRecord *Console = nullptr;
  for (const UartResult &U : Run.Uarts) {
    // An absent UART uses up no track ids, so a UART's ids depend on which ones before it are
    // present.
    if (!U.Present) continue;
    const UartRecord *Recorded = Record.Uart(U.Name);
    // The first present UART that has a recording; assertion times are read from its output alone,
    // and without one no assertion is drawn.
    if (Console == nullptr) Console = Recorded;
    AddUart(Events, U, Recorded, Tid);
    Tid += 2;
  }

  for (const Timed<uint32_t> &W : Record.PortE8()) {
    char Name[32];
    std::snprintf(Name, sizeof(Name), "port 0xE8 <- 0x%02X", W.Is);
    Events.push_back(Instant(Name, W.AtNs, TID_CPU));
  }
  for (const uint64_t At : Record.Breakpoints())
    Events.push_back(Instant("breakpoint", At, TID_CPU));
  if (Console != nullptr) {
    for (const uint64_t At : AssertionTimes(*Console)) {
      Events.push_back(Instant("assertion", At, TID_CPU));
    }
  }
  if (const std::optional<uint64_t> Settled = Record.MaskSettledNs()) {
    json E = Instant("debug mask settles", *Settled, TID_CPU, "g");
    E["args"] = {{"mask", Run.Mask.Value}, {"source", Run.Mask.Source}};
    Events.push_back(E);
  }

  // One sample per bucket with accesses, and a zero after a run of them, so the counter
  // falls back where the bus was quiet.
  const auto &Buckets = Record.AccessBuckets();
  // Needs the buckets in ascending order. Buckets 3, 4 and 7 give samples at 3, 4 and 7 and zeros
  // at 5 and 8.
  for (auto It = Buckets.begin(); It != Buckets.end(); ++It) {
    json E = Event("bus accesses per 100 us", "C", It->first * Recording::ACCESS_BUCKET_NS, 0);
    E["args"] = {{"io", It->second.Io}, {"mmio", It->second.Mmio}, {"pci", It->second.Pci}};
    Events.push_back(E);
    const auto Next = std::next(It);
    if (Next == Buckets.end() || Next->first != It->first + 1) {
      // The zero needs the same name as the samples, or it would form a separate counter.
      json Zero =
          Event("bus accesses per 100 us", "C", (It->first + 1) * Recording::ACCESS_BUCKET_NS, 0);
      Zero["args"] = {{"io", 0}, {"mmio", 0}, {"pci", 0}};
      Events.push_back(Zero);
    }
  }
  // The unit only affects how a viewer shows times; ts and dur remain in microseconds.
  return json{{"traceEvents", Events}, {"displayTimeUnit", "ns"}};
}

}  // namespace qsim
