#include "tools/QuorvelSim/Vcd.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace qsim {
namespace {

constexpr unsigned FIFO_LEVEL_BITS = 7;  // up to the 64-byte FIFO
constexpr uint8_t KCS_OBF = 0x01;
constexpr uint8_t KCS_IBF = 0x02;
constexpr unsigned KCS_STATE_SHIFT = 6;
// Identifier codes: printable characters, without '#' and '$', which some readers take for
// the start of a time stamp or a keyword wherever they see them.
constexpr char ID_ALPHABET[] =
    "!\"%&'()*+,-./"
    "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";
constexpr size_t ID_CHARS = sizeof(ID_ALPHABET) - 1;

struct Signal {
  std::string Scope, Name;
  unsigned Width = 1;
  bool Event = false;
  uint64_t Initial = 0;
  std::vector<Timed<uint64_t>> Changes;  // in the order they happened; sorted when written
  std::vector<std::string> Ids;          // one per bit, bit 0 first
};

std::string IdOf(size_t Index) {
  std::string Id;
  do {
    Id += ID_ALPHABET[Index % ID_CHARS];
    Index /= ID_CHARS;
  } while (Index != 0);
  return Id;
}

std::string LowerCase(std::string Text) {
  for (char &C : Text) C = char(std::tolower(static_cast<unsigned char>(C)));
  return Text;
}

std::string ScopeName(const std::string &Name) {
  std::string Out;
  for (const char C : Name) Out += (C == ' ' || C == '\t' || C == '$') ? '_' : C;
  return Out.empty() ? "device" : Out;
}

// The lines that take S from Old to New: one per bit that differs, highest first (all bits when
// Everything is set).
void WriteValue(std::ostream &Out, const Signal &S, uint64_t Old, uint64_t New, bool Everything) {
  for (int Bit = int(S.Width) - 1; Bit >= 0; --Bit) {
    const bool Was = ((Old >> Bit) & 1) != 0, Is = ((New >> Bit) & 1) != 0;
    if (Everything || Was != Is) Out << (Is ? '1' : '0') << S.Ids[size_t(Bit)] << "\n";
  }
}

// The TX pin: each frame's levels, forced to space while LCR's break bit is set.
std::vector<Timed<uint64_t>> TxLine(const UartRecord &U) {
  struct Step {
    uint64_t AtNs;
    int Kind;  // 0: frame level, 1: break
    bool On;
  };
  std::vector<Step> Steps;
  for (const UartFrameRecord &Frame : U.Frames) {
    const FrameLevels Levels = LevelsOf(Frame);
    for (const Timed<bool> &L : Levels.Levels) Steps.push_back({L.AtNs, 0, L.Is});
    // A frame that ran to its end leaves the line marking after its stop bit; a stopped one
    // holds its level.
  }
  for (const Timed<bool> &B : U.Break) Steps.push_back({B.AtNs, 1, B.Is});
  std::stable_sort(Steps.begin(), Steps.end(),
                   [](const Step &A, const Step &B) { return A.AtNs < B.AtNs; });
  std::vector<Timed<uint64_t>> Line;
  bool Level = true, Break = false;
  for (const Step &S : Steps) {
    (S.Kind == 0 ? Level : Break) = S.On;
    Line.push_back({S.AtNs, (Level && !Break) ? 1u : 0u});
  }
  return Line;
}

class Dump {
 public:
  // Names carry their device ("uart0_tx", "kcs_ibf") because sigrok names its channels by
  // the name alone, without the scope.
  size_t Add(const std::string &Scope, const std::string &Name, unsigned Width = 1,
             uint64_t Initial = 0, bool Event = false) {
    Signal S;
    S.Name = LowerCase(ScopeName(Scope)) + "_" + Name;
    S.Scope = ScopeName(Scope);
    S.Width = Width;
    S.Initial = Initial;
    S.Event = Event;
    for (unsigned Bit = 0; Bit < Width; ++Bit) S.Ids.push_back(IdOf(mNextId++));
    mSignals.push_back(std::move(S));
    return mSignals.size() - 1;
  }
  void Change(size_t Index, uint64_t AtNs, uint64_t V) {
    mSignals[Index].Changes.push_back({AtNs, V});
  }
  void Set(size_t Index, std::vector<Timed<uint64_t>> Changes) {
    mSignals[Index].Changes = std::move(Changes);
  }

  void Write(std::ostream &Out, const std::string &Comment, uint64_t EndNs) {
    Out << "$version quorvel-sim $end\n";
    Out << "$comment " << Comment << " $end\n";
    Out << "$timescale 1 ns $end\n";
    std::string Open;
    for (const Signal &S : mSignals) {
      if (S.Scope != Open) {
        if (!Open.empty()) Out << "$upscope $end\n";
        Out << "$scope module " << S.Scope << " $end\n";
        Open = S.Scope;
      }
      // A vector is declared bit by bit (name [n]), as bit-blasted netlists dump it: GTKWave
      // joins the bits into one vector again, and sigrok's VCD reader (which stops at the
      // first b... value) reads each as a logic channel.
      for (int Bit = int(S.Width) - 1; Bit >= 0; --Bit) {
        Out << "$var " << (S.Event ? "event" : "wire") << " 1 " << S.Ids[size_t(Bit)] << " "
            << S.Name;
        if (S.Width > 1) Out << " [" << Bit << "]";
        Out << " $end\n";
      }
    }
    if (!Open.empty()) Out << "$upscope $end\n";
    Out << "$enddefinitions $end\n";

    // Per signal: its changes in time order, the last of several at one time winning, and
    // those that repeat the value dropped. Events keep every occurrence.
    struct Line {
      uint64_t AtNs;
      size_t Signal;
      uint64_t Old, V;
    };
    std::vector<Line> Lines;
    std::vector<uint64_t> AtZero(mSignals.size());
    for (size_t I = 0; I < mSignals.size(); ++I) {
      Signal &S = mSignals[I];
      std::stable_sort(
          S.Changes.begin(), S.Changes.end(),
          [](const Timed<uint64_t> &A, const Timed<uint64_t> &B) { return A.AtNs < B.AtNs; });
      uint64_t Current = S.Initial;
      for (size_t C = 0; C < S.Changes.size(); ++C) {
        const Timed<uint64_t> &Ch = S.Changes[C];
        if (S.Event) {
          Lines.push_back({Ch.AtNs, I, 0, 1});
          continue;
        }
        if (C + 1 < S.Changes.size() && S.Changes[C + 1].AtNs == Ch.AtNs) continue;
        if (Ch.AtNs == 0) {
          Current = Ch.Is;
          continue;
        }
        if (Ch.Is == Current) continue;
        Lines.push_back({Ch.AtNs, I, Current, Ch.Is});
        Current = Ch.Is;
      }
      AtZero[I] = S.Changes.empty() || S.Changes.front().AtNs != 0 ? S.Initial : 0;
      for (const Timed<uint64_t> &Ch : S.Changes) {
        if (Ch.AtNs == 0) AtZero[I] = Ch.Is;
      }
    }
    std::stable_sort(Lines.begin(), Lines.end(),
                     [](const Line &A, const Line &B) { return A.AtNs < B.AtNs; });

    Out << "#0\n$dumpvars\n";
    for (size_t I = 0; I < mSignals.size(); ++I) {
      if (!mSignals[I].Event) WriteValue(Out, mSignals[I], 0, AtZero[I], true);
    }
    Out << "$end\n";
    uint64_t Time = 0;
    for (const Line &L : Lines) {
      if (L.AtNs != Time) {
        Out << "#" << L.AtNs << "\n";
        Time = L.AtNs;
      }
      WriteValue(Out, mSignals[L.Signal], L.Old, L.V, mSignals[L.Signal].Event);
    }
    if (EndNs > Time) Out << "#" << EndNs << "\n";
  }

 private:
  std::vector<Signal> mSignals;
  size_t mNextId = 0;
};

void AddUart(Dump &D, const std::string &Name, const UartRecord *U) {
  const size_t Tx = D.Add(Name, "tx", 1, 1);
  const size_t Rts = D.Add(Name, "rts");
  const size_t Dtr = D.Add(Name, "dtr");
  const size_t Cts = D.Add(Name, "cts");
  const size_t Dsr = D.Add(Name, "dsr");
  const size_t Fifo = D.Add(Name, "tx_fifo_level", FIFO_LEVEL_BITS);
  if (U == nullptr) return;
  D.Set(Tx, TxLine(*U));
  for (const Timed<sim::UartPins> &P : U->Pins) {
    D.Change(Rts, P.AtNs, P.Is.rts);
    D.Change(Dtr, P.AtNs, P.Is.dtr);
    D.Change(Cts, P.AtNs, P.Is.cts);
    D.Change(Dsr, P.AtNs, P.Is.dsr);
  }
  for (const Timed<unsigned> &L : U->TxFifoLevel) D.Change(Fifo, L.AtNs, L.Is);
}

void AddKcs(Dump &D, const Recording &Record) {
  const size_t Status = D.Add("KCS", "status", 8);
  const size_t Obf = D.Add("KCS", "obf", 1);
  const size_t Ibf = D.Add("KCS", "ibf", 1);
  const size_t State = D.Add("KCS", "state", 2);
  const size_t Cd = D.Add("KCS", "cd", 1);
  const size_t DataIn = D.Add("KCS", "data_in", 8);
  const size_t DataOut = D.Add("KCS", "data_out", 8);
  const size_t Command = D.Add("KCS", "command", 8);
  for (const KcsSample &S : Record.Kcs()) {
    D.Change(Status, S.AtNs, S.Status);
    D.Change(Obf, S.AtNs, (S.Status & KCS_OBF) != 0);
    D.Change(Ibf, S.AtNs, (S.Status & KCS_IBF) != 0);
    D.Change(State, S.AtNs, S.Status >> KCS_STATE_SHIFT);
    D.Change(Cd, S.AtNs, S.CommandLast);
    switch (S.Access) {
      case KcsSample::What::DataWrite:
        D.Change(DataIn, S.AtNs, S.Value);
        break;
      case KcsSample::What::DataRead:
        D.Change(DataOut, S.AtNs, S.Value);
        break;
      case KcsSample::What::CommandWrite:
        D.Change(Command, S.AtNs, S.Value);
        break;
      default:
        break;
    }
  }
}

}  // namespace

std::vector<uint64_t> AssertionTimes(const UartRecord &Console) {
  static const std::string Start = "ASSERT [";
  std::vector<uint64_t> Times;
  const std::vector<Timed<uint8_t>> &W = Console.ThrWrites;
  for (size_t I = 0; I + Start.size() <= W.size(); ++I) {
    if (I != 0 && W[I - 1].Is != '\n') continue;
    bool Match = true;
    for (size_t K = 0; K < Start.size() && Match; ++K) Match = W[I + K].Is == uint8_t(Start[K]);
    if (Match) Times.push_back(W[I].AtNs);
  }
  return Times;
}

void WriteVcd(const RunResult &Run, const Recording &Record, std::ostream &Out) {
  Dump D;
  const UartRecord *Console = nullptr;
  for (const UartResult &U : Run.Uarts) {
    if (!U.Present) continue;
    const UartRecord *Recorded = Record.Uart(U.Name);
    AddUart(D, U.Name, Recorded);
    if (Console == nullptr && Recorded != nullptr) Console = Recorded;
  }
  AddKcs(D, Record);
  const size_t E8 = D.Add("CPU", "port_e8", 32);
  const size_t E8Write = D.Add("CPU", "e8_write", 1, 0, true);
  const size_t Assertion = D.Add("CPU", "assertion", 1, 0, true);
  const size_t Breakpoint = D.Add("CPU", "breakpoint", 1, 0, true);
  for (const Timed<uint32_t> &W : Record.PortE8()) {
    D.Change(E8, W.AtNs, W.Is);
    D.Change(E8Write, W.AtNs, 1);
  }
  if (Console != nullptr) {
    for (const uint64_t At : AssertionTimes(*Console)) D.Change(Assertion, At, 1);
  }
  for (const uint64_t At : Record.Breakpoints()) D.Change(Breakpoint, At, 1);

  std::string Comment = "scenario " + Run.Setup.Name;
  for (const KcsExchangeRecord &X : Record.KcsExchanges()) {
    Comment +=
        "; KCS exchange " + X.Request + " at " + std::to_string(X.StartNs) + " ns: " + X.KcsStatus;
    if (!X.Note.empty()) Comment += " (" + X.Note + ")";
  }
  uint64_t End = std::max(Record.LastNs(), Run.EndNs);
  for (const KcsExchangeRecord &X : Record.KcsExchanges()) End = std::max(End, X.EndNs);
  D.Write(Out, Comment, End);
}

}  // namespace qsim
