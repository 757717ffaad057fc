/*
 * Turns the simulator's argument list into a filled SimulatorOptions, a request for help or a
 * one-line refusal. ParseSimulatorOptions walks the arguments once: it splits off or fetches a
 * value, refuses repeats, and hands the text to strict readers that take the whole of it or
 * nothing. ReadByteOr puts ReadNumber's refusal reason into words for the message. Rules that span
 * several options, such as --only needing a fault, wait until the loop has ended, so options may
 * come in any order. Results gather in a local object and reach the caller's only on Run or Help.
 */
#include "FirmwareChain/Bmc/SimulatorOptions.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "FirmwareChain/Bmc/TextEscape.h"

namespace bmc {

// The limits are plain text here, so a change to MAX_CONNECT_TIMEOUT_S or to the accepted number
// forms has to be repeated by hand in this text and in the refusal messages below.
const char SIMULATOR_USAGE[] = R"(usage: bmc-simulator (--socket PATH | --tcp HOST:PORT) [options]

  --socket PATH           QEMU's chardev socket (a Unix socket; QEMU is the server)
  --tcp HOST:PORT         the same over TCP
  --connect-timeout SEC   keep trying to connect this long, 0 to 86400 (default 10)
  --guid GUID             the system GUID it holds at start, 8-4-4-4-12 (default all zero)
  --busy                  answer every request with 0xC0 (busy)
  --completion-code CC    answer every request with this completion code, a number (below)
  --never-answer          answer no request (QEMU then answers 0xC3 after 4 s)
  --only NETFN:CMD        apply the option above only to this request, e.g. 0x30:0x41
  --log FILE              the readable log (default: standard error)
  --state FILE            what it holds and every exchange as JSON; written at start, when the
                          link has been quiet for a moment, and when it leaves (the link closes,
                          or SIGINT/SIGTERM)
  --print-state           print that JSON on standard output when it leaves
  --capture FILE          every frame on the link, as hex, one per line ("qemu:" / "bmc:")
  -h, --help              this text

Every option takes its value as the next argument or after '='.

Numbers (CC, NETFN, CMD): decimal (193) or hex after 0x or 0X (0xC1), '_' only between two
digits (1_93, 0xC_1; never first, last, doubled or after 0x), no sign, space or suffix. A
decimal number with a leading zero (010, 00, 0_1) is refused as ambiguous; hex may have them
(0x0C). The value must be in range: a byte 0 to 255, a NetFn 0 to 0x3F.

Outputs (--log, --capture, --state) are each a regular file or a new path in an existing
folder, never a device node, folder, FIFO, socket or symbolic link, and never the same file
as another output or the socket (same device and inode, or the same normalised path). The
state is replaced through a new temporary file beside it; a failed write leaves the previous
file as it was and no temporary behind.

Exit status: 2 and one line naming the option, its value and the form expected, for a bad
value, an unknown option or a refused output; 1 when an output cannot be written (at start or
later) or nothing listens; 0 when QEMU closes the link or on SIGTERM; 130 on SIGINT.

Frames longer than the largest IPMI message QEMU handles (300 bytes, plus seq and checksum)
are dropped with one log line. Text from the guest (labels) is escaped in the log (\xNN) and in
the JSON.

Simulator control requests (NetFn 0x3E) let a guest stage failures itself: Cmd 0x01 arms a
fault for the next matching request (mode 1 completion code, 2 busy, 3 no answer; data: mode,
code, NetFn, Cmd), Cmd 0x02 labels what follows in the log (at most 64 bytes; a longer label
is refused with 0xC8), Cmd 0x03 clears armed faults.
)";

namespace {

// Argument text can hold anything, so it passes through ShortLogText before it lands in a refusal.
// Option names are put in bare only once they have matched a known name.
std::string Quoted(const std::string &Value) { return "'" + ShortLogText(Value) + "'"; }

// Tests the half-open range From to To. The cast matters because the <cctype> tests are undefined
// for negative char values.
bool AllOf(const std::string &Text, size_t From, size_t To, int (*Test)(int)) {
  for (size_t At = From; At < To; ++At) {
    if (!Test(static_cast<unsigned char>(Text[At]))) return false;
  }
  // An empty range fails, which is how ReadSeconds refuses "5." and ".5".
  return From < To;
}

// The value for a byte option, or the reason it is not one.
std::optional<uint8_t> ReadByteOr(const std::string &Text, std::string *Why) {
  // ReadNumber sets this on every path, so None below means that a value was read.
  NumberRefusal Refusal = NumberRefusal::None;
  std::optional<uint64_t> Value = ReadNumber(Text, 0xFF, &Refusal);
  if (Refusal == NumberRefusal::LeadingZero) {
    std::string Digits;
    for (char C : Text) {
      if (C != '_') Digits += C;
    }
    // The suggestion drops separators and leading zeros: "0_10" becomes "010", then "10", and the
    // message offers 10 or 0x10. Text of zeros alone has no other digit to find and becomes "0".
    size_t First = Digits.find_first_not_of('0');
    std::string Stripped = First == std::string::npos ? "0" : Digits.substr(First);
    *Why = "a leading zero is ambiguous: write " + ShortLogText(Stripped) + " for decimal, or 0x" +
           ShortLogText(Stripped) + " for hex";
  } else if (Refusal == NumberRefusal::Separator) {
    *Why =
        "'_' goes only between two digits (0x2_F, 1_0); expected a byte: 0 to 255 in "
        "decimal, or 0x00 to 0xFF";
  } else if (!Value) {
    *Why = "expected a byte: 0 to 255 in decimal, or 0x00 to 0xFF";
  }
  if (!Value) return std::nullopt;
  // The cast loses nothing, since ReadNumber was given 0xFF as its maximum.
  return static_cast<uint8_t>(*Value);
}

}  // namespace

std::optional<uint64_t> ReadNumber(const std::string &Text, uint64_t Max, NumberRefusal *Refusal) {
  NumberRefusal Ignored;
  // Gives the code below one reference to write to, whether or not the caller asked for the
  // reason.
  NumberRefusal &Why = Refusal != nullptr ? *Refusal : Ignored;
  // Preset so that the bare nullopt returns below report a bad form; the more specific refusals
  // overwrite it before they return.
  Why = NumberRefusal::Form;
  bool Hex = Text.size() >= 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  size_t Start = Hex ? 2 : 0;
  auto IsDigit = [Hex](char C) {
    return Hex ? std::isxdigit(static_cast<unsigned char>(C)) != 0
               : std::isdigit(static_cast<unsigned char>(C)) != 0;
  };
  uint64_t Value = 0;
  // Counts digits without separators or the 0x prefix, so a bare "0x" ends with none and is
  // refused like an empty text.
  size_t Digits = 0;
  bool TooLarge = false;
  for (size_t At = Start; At < Text.size(); ++At) {
    char C = Text[At];
    // The tests for the first and last place come first because they keep the neighbour lookups
    // inside the text.
    if (C == '_') {
      // Only between two digits: not first, not last, not doubled, not after 0x.
      if (At == Start || At + 1 == Text.size() || !IsDigit(Text[At - 1]) ||
          !IsDigit(Text[At + 1])) {
        Why = NumberRefusal::Separator;
        return std::nullopt;
      }
      continue;
    }
    if (!IsDigit(C)) return std::nullopt;
    // A hex letter of either case maps to 10 to 15: 'C' becomes 'c', and 'c' - 'a' + 10 is 12.
    unsigned Digit = std::isdigit(static_cast<unsigned char>(C))
                         ? unsigned(C - '0')
                         : unsigned(std::tolower(static_cast<unsigned char>(C)) - 'a' + 10);
    Digits++;
    // Past Max the digits are still read (a letter further on is still a bad form), but the
    // value no longer grows, so no length of text can overflow it.
    unsigned Base = Hex ? 16 : 10;
    // Checked before multiplying: Value * Base + Digit fits in 64 bits exactly when Value is at
    // most (UINT64_MAX - Digit) / Base. Without it a Max near UINT64_MAX could be passed by a
    // wrapped value.
    if (!TooLarge && Value > (UINT64_MAX - Digit) / Base) {
      TooLarge = true;
    } else if (!TooLarge) {
      // With Max 255, "193" grows 1, 19, 193 and stays in range, while "300" grows 3, 30, 300 and
      // is marked too large at its last digit.
      Value = Value * Base + Digit;
      TooLarge = Value > Max;
    }
  }
  if (Digits == 0) return std::nullopt;
  // Tested before the range, so "0300" is reported as ambiguous and not as too large. A lone "0"
  // has one digit and passes.
  if (!Hex && Digits > 1 && Text[0] == '0') {
    Why = NumberRefusal::LeadingZero;
    return std::nullopt;
  }
  if (TooLarge) {
    Why = NumberRefusal::Range;
    return std::nullopt;
  }
  Why = NumberRefusal::None;
  return Value;
}

std::optional<uint8_t> ReadByte(const std::string &Text) {
  std::optional<uint64_t> Value = ReadNumber(Text, 0xFF);
  if (!Value) return std::nullopt;
  return static_cast<uint8_t>(*Value);
}

std::optional<double> ReadSeconds(const std::string &Text) {
  size_t Dot = Text.find('.');
  size_t IntegerEnd = Dot == std::string::npos ? Text.size() : Dot;
  // The form is checked before strtod, which by itself would also take leading spaces, a sign, an
  // exponent, "inf" or "nan", and would stop quietly at trailing text.
  if (!AllOf(Text, 0, IntegerEnd, std::isdigit)) return std::nullopt;
  // Only digits may follow the first dot, so a second one, as in "1.2.3", is refused here.
  if (Dot != std::string::npos && !AllOf(Text, Dot + 1, Text.size(), std::isdigit)) {
    return std::nullopt;
  }
  double Value = std::strtod(Text.c_str(), nullptr);
  // Written as a negated range so that a value that compares false with everything is refused too.
  // A digit string too long for a double becomes infinity and fails the upper bound.
  if (!(Value >= 0 && Value <= MAX_CONNECT_TIMEOUT_S)) return std::nullopt;
  return Value;
}

std::optional<Guid> ReadGuid(const std::string &Text) {
  // 8-4-4-4-12: the dashes at 8, 13, 18 and 23, hex digits everywhere else.
  if (Text.size() != 36) return std::nullopt;
  std::string Digits;
  for (size_t At = 0; At < Text.size(); ++At) {
    bool DashPlace = At == 8 || At == 13 || At == 18 || At == 23;
    char C = Text[At];
    // One comparison refuses both a missing dash at a dash place and a stray dash elsewhere.
    if (DashPlace != (C == '-')) return std::nullopt;
    if (!DashPlace && !std::isxdigit(static_cast<unsigned char>(C))) return std::nullopt;
    if (!DashPlace) Digits += C;
  }
  // The 36 characters less 4 dashes leave 32 digits, hence 16 bytes.
  std::optional<Bytes> Raw = ParseHex(Digits);
  if (!Raw || Raw->size() != 16) return std::nullopt;
  // For 12345678-9abc-def0-8899-aabbccddeeff the result begins 78 56 34 12, BC 9A, F0 DE, then 88
  // 99 and the rest unchanged.
  const Bytes &W = *Raw;  // as written
  // Stored order: the first three fields little endian, the last eight bytes as written.
  return Guid{W[3], W[2], W[1],  W[0],  W[5],  W[4],  W[7],  W[6],
              W[8], W[9], W[10], W[11], W[12], W[13], W[14], W[15]};
}

OptionsOutcome ParseSimulatorOptions(const std::vector<std::string> &Args,
                                     SimulatorOptions *Options, std::string *Error) {
  // Filled in place of *Options, so a refusal halfway leaves the caller's object untouched.
  SimulatorOptions O;
  std::set<std::string> Seen;
  // Remembers which fault option came first, so that a second one can be refused with both names.
  std::string FaultOption;
  std::optional<uint8_t> OnlyNetFn;
  std::optional<uint8_t> OnlyCmd;
  auto Refuse = [&](std::string Text) {
    *Error = std::move(Text);
    return OptionsOutcome::Refused;
  };
  // A name added to either set also needs a branch in the chain below; that chain has no final
  // else, so without one the option would be accepted and ignored.
  const std::set<std::string> WITH_VALUE = {
      "--socket", "--tcp", "--connect-timeout", "--guid",   "--completion-code",
      "--only",   "--log", "--state",           "--capture"};
  const std::set<std::string> FLAGS = {"--busy", "--never-answer", "--print-state", "-h", "--help"};

  for (size_t Index = 0; Index < Args.size(); ++Index) {
    std::string Name = Args[Index];
    std::optional<std::string> Value;
    size_t Equals = Name.find('=');
    // Only the first '=' splits, so "--log=a=b" gives the value "a=b". Short options are not
    // split, and "-h=1" is refused as unknown.
    if (Name.rfind("--", 0) == 0 && Equals != std::string::npos) {
      Value = Name.substr(Equals + 1);
      Name = Name.substr(0, Equals);
    }
    if (FLAGS.count(Name) != 0) {
      if (Value) return Refuse(Name + " takes no value (got " + Quoted(*Value) + ")");
    } else if (WITH_VALUE.count(Name) != 0) {
      if (!Value) {
        if (Index + 1 >= Args.size()) return Refuse(Name + " needs a value");
        Value = Args[++Index];
        // Catches a forgotten value, as in "--log --busy". A value that does begin with two dashes
        // can still be given after '='.
        if (Value->rfind("--", 0) == 0 && Value->size() > 2) {
          return Refuse(Name + " needs a value, not the option " + Quoted(*Value));
        }
      }
      // The checks after the loop read an empty string as "not given", so an explicit empty value
      // must not get that far.
      if (Value->empty()) return Refuse(Name + " needs a value, got an empty one");
    } else if (Name.rfind("-", 0) == 0) {
      return Refuse("unknown option " + Quoted(Name) + " (see --help)");
    } else {
      return Refuse("unexpected argument " + Quoted(Name) + " (see --help)");
    }
    // Help wins as soon as it is reached: later arguments are not read, but a bad one before it
    // has already been refused.
    if (Name == "-h" || Name == "--help") {
      *Options = O;
      return OptionsOutcome::Help;
    }
    // Name no longer holds the value here, so "--log=a --log b" counts as a repeat.
    if (!Seen.insert(Name).second) {
      return Refuse(Name + " given twice");
    }

    std::string Why;
    if (Name == "--socket") {
      O.socketPath = *Value;
    } else if (Name == "--tcp") {
      // The last colon splits, so a host may contain colons itself: "::1:9000" gives host "::1"
      // and port "9000".
      size_t Colon = Value->rfind(':');
      std::string Port = Colon == std::string::npos ? "" : Value->substr(Colon + 1);
      // At most five digits keeps strtoul far from overflow; the largest it can see is 99999,
      // which the upper bound refuses.
      bool PortOk = !Port.empty() && Port.size() <= 5 &&
                    AllOf(Port, 0, Port.size(), std::isdigit) &&
                    std::strtoul(Port.c_str(), nullptr, 10) >= 1 &&
                    std::strtoul(Port.c_str(), nullptr, 10) <= 65535;
      if (Colon == std::string::npos || Colon == 0 || !PortOk) {
        return Refuse("--tcp " + Quoted(*Value) + ": expected HOST:PORT, a port from 1 to 65535");
      }
      O.tcpHost = Value->substr(0, Colon);
      O.tcpPort = Port;
    } else if (Name == "--connect-timeout") {
      std::optional<double> Seconds = ReadSeconds(*Value);
      if (!Seconds) {
        return Refuse("--connect-timeout " + Quoted(*Value) +
                      ": expected seconds, a decimal number from 0 to 86400 (e.g. 20 or 0.5)");
      }
      O.connectTimeoutS = *Seconds;
    } else if (Name == "--guid") {
      std::optional<Guid> Read = ReadGuid(*Value);
      if (!Read) {
        return Refuse(
            "--guid " + Quoted(*Value) +
            ": expected 8-4-4-4-12 hex digits, e.g. 12345678-9abc-def0-8899-aabbccddeeff");
      }
      O.guid = *Read;
    } else if (Name == "--busy" || Name == "--never-answer" || Name == "--completion-code") {
      // O.fault holds a single fault, so a second option would silently replace the first.
      if (!FaultOption.empty()) {
        return Refuse(FaultOption + " and " + Name + " exclude each other: give one of them");
      }
      FaultOption = Name;
      if (Name == "--busy") {
        // The request this applies to is filled in after the loop, since --only may come before or
        // after this option.
        O.fault = Fault{FaultMode::Busy, CC_BUSY, {}, {}, false};
      } else if (Name == "--never-answer") {
        O.fault = Fault{FaultMode::NoAnswer, 0, {}, {}, false};
      } else {
        std::optional<uint8_t> Code = ReadByteOr(*Value, &Why);
        if (!Code) return Refuse("--completion-code " + Quoted(*Value) + ": " + Why);
        O.fault = Fault{FaultMode::CompletionCode, *Code, {}, {}, false};
      }
    } else if (Name == "--only") {
      // Splits at the first colon; a second one ends up in the command text, where ReadByteOr
      // refuses it.
      size_t Colon = Value->find(':');
      if (Colon == std::string::npos) {
        return Refuse("--only " + Quoted(*Value) + ": expected NETFN:CMD, e.g. 0x30:0x41");
      }
      OnlyNetFn = ReadByteOr(Value->substr(0, Colon), &Why);
      if (!OnlyNetFn) return Refuse("--only " + Quoted(*Value) + ": NetFn: " + Why);
      // ReadByteOr lets values up to 0xFF through, so the narrower NetFn range needs its own test.
      if (*OnlyNetFn > 0x3F) {
        return Refuse("--only " + Quoted(*Value) + ": a NetFn is 6 bits, 0x00 to 0x3F");
      }
      OnlyCmd = ReadByteOr(Value->substr(Colon + 1), &Why);
      if (!OnlyCmd) return Refuse("--only " + Quoted(*Value) + ": command: " + Why);
    } else if (Name == "--log") {
      O.logPath = *Value;
    } else if (Name == "--state") {
      O.statePath = *Value;
    } else if (Name == "--print-state") {
      O.printState = true;
    } else if (Name == "--capture") {
      O.capturePath = *Value;
    }
  }
  // Equal means both missing or both given. This works because neither option can store an empty
  // string.
  if (O.socketPath.empty() == O.tcpHost.empty()) {
    return Refuse("give exactly one of --socket and --tcp (see --help)");
  }
  // sockaddr_un holds 108 bytes, the terminating zero included.
  if (O.socketPath.size() > 107) {
    return Refuse("--socket " + Quoted(O.socketPath) + ": a Unix socket path is at most 107 bytes");
  }
  // Testing OnlyNetFn is enough: a bad command has already been refused, so the two are set
  // together.
  if (OnlyNetFn && !O.fault) {
    return Refuse("--only needs --busy, --completion-code or --never-answer");
  }
  // Without --only both are empty, and the fault applies to every request that faults can touch.
  if (O.fault) {
    O.fault->netFn = OnlyNetFn;
    O.fault->cmd = OnlyCmd;
  }
  *Options = O;
  return OptionsOutcome::Run;
}

}  // namespace bmc
