// bmc-simulator: a BMC at the other end of QEMU's ipmi-bmc-extern device.
//
// QEMU owns the socket (-chardev socket,id=bmc,path=PATH,server=on,wait=off with
// -device ipmi-bmc-extern,id=bmc0,chardev=bmc -device isa-ipmi-kcs,bmc=bmc0); the simulator
// connects to it and keeps trying until QEMU is listening, because QEMU 7.2 crashes when a
// client connects while it is still creating the device. It answers each request (see
// BmcCore.h), logs every exchange in a readable form, and can write what it holds as JSON.
// It leaves when QEMU closes the link.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Tools/Bmc/BmcCore.h"
#include "Tools/Bmc/BmcWire.h"

namespace {

using bmc::Bytes;

// Turns bytes from the socket into requests and sends back what the BMC object makes of them, all
// in one thread. After the options are parsed, main gives the BMC its GUID and optional fault,
// connects, and then loops: the decoder cuts each read into frames, ParseRequest turns a message
// frame into a request, and Bmc.Handle yields an optional response plus link commands, which are
// encoded and sent before the next frame is looked at. The signal handler just sets mStop, which
// the connect loop and the receive loop test. The exit status is 2 for bad options, 1 when no link
// came up and 0 once one did.
constexpr const char *kUsage = R"(usage: bmc-simulator (--socket PATH | --tcp HOST:PORT) [options]

  --socket PATH           QEMU's chardev socket (a Unix socket; QEMU is the server)
  --tcp HOST:PORT         the same over TCP
  --connect-timeout SEC   keep trying to connect this long (default 10)
  --guid GUID             the system GUID it holds at start, 8-4-4-4-12 (default all zero)
  --busy                  answer every request with 0xC0 (busy)
  --completion-code CC    answer every request with this completion code
  --never-answer          answer no request (QEMU then answers 0xC3 after 4 s)
  --only NETFN:CMD        apply the option above only to this request, e.g. 0x30:0x41
  --log FILE              the readable log (default: standard error)
  --state FILE            what it holds and every exchange as JSON, rewritten after each one
  --print-state           print that JSON on standard output when the link closes
  --capture FILE          every frame on the link, as hex, one per line ("qemu:" / "bmc:")
  -h, --help              this text

Simulator control requests (NetFn 0x3E) let a guest stage failures itself: Cmd 0x01 arms a
fault for the next matching request (mode 1 completion code, 2 busy, 3 no answer; data: mode,
code, NetFn, Cmd), Cmd 0x02 labels what follows in the log, Cmd 0x03 clears armed faults.
)";

struct OPTIONS {
  std::string socketPath;
  std::string tcp;
  // With 0 the first failed attempt is also the last, because the elapsed time is compared after
  // each attempt.
  double connectTimeoutS = 10;
  bmc::Guid guid{};
  std::optional<bmc::Fault> fault;
  // These two stay empty without --only and are copied into the fault once all arguments are read.
  std::optional<uint8_t> onlyNetFn;
  std::optional<uint8_t> onlyCmd;
  std::string logPath;
  std::string statePath;
  bool printState = false;
  std::string capturePath;
};

// Being noreturn, it lets callers use a value right after their check without an else branch.
[[noreturn]] void Die(const std::string &Text) {
  std::fprintf(stderr, "bmc-simulator: %s\n", Text.c_str());
  std::exit(2);
}

uint8_t ParseByte(const std::string &Text, const char *What) {
  char *End = nullptr;
  unsigned long Value = std::strtoul(Text.c_str(), &End, 0);
  // The empty test is needed because strtoul leaves End on the terminator for empty text, which
  // would pass as 0. Base 0 takes the radix from the prefix, so "0x41" gives 65, "65" gives 65 and
  // "010" gives 8; "0x100" is over the limit and "12x" stops at the x.
  if (Text.empty() || *End != '\0' || Value > 0xFF) {
    Die(std::string("bad ") + What + " '" + Text + "'");
  }
  return static_cast<uint8_t>(Value);
}

bmc::Guid ParseGuid(const std::string &Text) {
  std::string Digits;
  for (char C : Text) {
    if (C != '-') Digits += C;
  }
  // The length is tested on the text as typed and the byte count on the digits without hyphens: 36
  // characters that leave 32 hex digits make 16 bytes.
  std::optional<Bytes> Raw = Text.size() == 36 ? bmc::ParseHex(Digits) : std::nullopt;
  if (!Raw || Raw->size() != 16) {
    Die("bad GUID '" + Text + "' (want 8-4-4-4-12 hex)");
  }
  const Bytes &W = *Raw;  // as written
  // Stored order: the first three fields little endian, the last eight bytes as written.
  return bmc::Guid{W[3], W[2], W[1],  W[0],  W[5],  W[4],  W[7],  W[6],
                   W[8], W[9], W[10], W[11], W[12], W[13], W[14], W[15]};
}

OPTIONS ParseOptions(int Argc, char **Argv) {
  OPTIONS O;
  for (int Index = 1; Index < Argc; ++Index) {
    std::string Arg = Argv[Index];
    // Takes the argument after the current flag and moves Index on to it, so the loop does not
    // read the value as a flag. It must be called once per value.
    auto Value = [&]() -> std::string {
      if (Index + 1 >= Argc) Die(Arg + " needs a value");
      return Argv[++Index];
    };
    if (Arg == "--socket") {
      O.socketPath = Value();
    } else if (Arg == "--tcp") {
      O.tcp = Value();
    } else if (Arg == "--connect-timeout") {
      O.connectTimeoutS = std::atof(Value().c_str());
    } else if (Arg == "--guid") {
      O.guid = ParseGuid(Value());
    } else if (Arg == "--busy") {
      // The three fault flags share one slot, so the last one on the command line wins. The two
      // empty fields are the NetFn and command filters, filled in after the loop.
      O.fault = bmc::Fault{bmc::FaultMode::Busy, bmc::kCcBusy, {}, {}, false};
    } else if (Arg == "--completion-code") {
      O.fault = bmc::Fault{
          bmc::FaultMode::CompletionCode, ParseByte(Value(), "completion code"), {}, {}, false};
    } else if (Arg == "--never-answer") {
      O.fault = bmc::Fault{bmc::FaultMode::NoAnswer, 0, {}, {}, false};
    } else if (Arg == "--only") {
      std::string Pair = Value();
      size_t Colon = Pair.find(':');
      if (Colon == std::string::npos) Die("--only wants NETFN:CMD");
      O.onlyNetFn = ParseByte(Pair.substr(0, Colon), "NetFn");
      O.onlyCmd = ParseByte(Pair.substr(Colon + 1), "command");
    } else if (Arg == "--log") {
      O.logPath = Value();
    } else if (Arg == "--state") {
      O.statePath = Value();
    } else if (Arg == "--print-state") {
      O.printState = true;
    } else if (Arg == "--capture") {
      O.capturePath = Value();
    } else if (Arg == "-h" || Arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      std::fputs(kUsage, stderr);
      Die("unknown option " + Arg);
    }
  }
  // The two sides are equal when both options are missing and also when both are given, so this
  // one test covers both mistakes.
  if (O.socketPath.empty() == O.tcp.empty()) {
    std::fputs(kUsage, stderr);
    Die("give exactly one of --socket and --tcp");
  }
  if ((O.onlyNetFn || O.onlyCmd) && !O.fault) {
    Die("--only needs --busy, --completion-code or --never-answer");
  }
  // Joining the filter to the fault here, not in the loop, lets --only stand before or after the
  // fault flag it narrows.
  if (O.fault) {
    O.fault->netFn = O.onlyNetFn;
    O.fault->cmd = O.onlyCmd;
  }
  return O;
}

// Makes one attempt and returns a connected descriptor that the caller must close, or -1 when it
// may be worth trying again. Malformed options end the program instead, since waiting would not
// cure them.
int TryConnect(const OPTIONS &O) {
  if (!O.socketPath.empty()) {
    int Fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    // The >= keeps one byte of sun_path for the terminating null that strcpy writes.
    if (O.socketPath.size() >= sizeof(Address.sun_path)) Die("socket path too long");
    std::strcpy(Address.sun_path, O.socketPath.c_str());
    if (connect(Fd, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) == 0) return Fd;
    close(Fd);
    return -1;
  }
  // Splitting at the last colon keeps colons in the host part: "::1:9000" gives host "::1" and
  // port "9000".
  size_t Colon = O.tcp.rfind(':');
  if (Colon == std::string::npos) Die("--tcp wants HOST:PORT");
  addrinfo Hints{};
  Hints.ai_socktype = SOCK_STREAM;
  addrinfo *Found = nullptr;
  if (getaddrinfo(O.tcp.substr(0, Colon).c_str(), O.tcp.substr(Colon + 1).c_str(), &Hints,
                  &Found) != 0) {
    // A failed name lookup counts as a failed attempt, so it is retried until the connect timeout.
    return -1;
  }
  int Fd = -1;
  for (addrinfo *At = Found; At != nullptr && Fd < 0; At = At->ai_next) {
    Fd = socket(At->ai_family, At->ai_socktype, At->ai_protocol);
    if (Fd >= 0 && connect(Fd, At->ai_addr, At->ai_addrlen) != 0) {
      close(Fd);
      // Resetting to -1 keeps the loop going to the next address; a connected descriptor ends it.
      Fd = -1;
    }
  }
  freeaddrinfo(Found);
  return Fd;
}

// Sends the whole buffer or returns false. The stream socket may take just part of it, so Sent
// marks where the next call resumes; empty data succeeds at once.
bool SendAll(int Fd, const Bytes &Data) {
  size_t Sent = 0;
  while (Sent < Data.size()) {
    // MSG_NOSIGNAL makes a write to a closed link fail with an error instead of raising SIGPIPE,
    // which would end the process before the final state is saved.
    ssize_t Count = send(Fd, Data.data() + Sent, Data.size() - Sent, MSG_NOSIGNAL);
    if (Count < 0 && errno == EINTR) continue;
    if (Count <= 0) return false;
    Sent += static_cast<size_t>(Count);
  }
  return true;
}

// Writes beside the target and renames over it, so a reader that opens the path while the
// simulator runs doesn't find a half-written document. The temporary file shares the directory
// because rename cannot cross file systems.
void WriteFileAtomically(const std::string &Path, const std::string &Text) {
  std::string Temporary = Path + ".tmp";
  {
    // The inner block closes the stream, and so flushes it, before the rename.
    std::ofstream Out(Temporary, std::ios::trunc);
    Out << Text;
  }
  std::rename(Temporary.c_str(), Path.c_str());
}

// The size tests guard the reads of Command[1]; a known command of another length, or an empty
// one, is shown as plain hex.
std::string DescribeControl(const Bytes &Command) {
  if (Command.size() == 2 && Command[0] == bmc::kControlVersion) {
    return "link: QEMU speaks version " + std::to_string(Command[1]);
  }
  if (Command.size() == 2 && Command[0] == bmc::kControlCapabilities) {
    char Text[64];
    std::snprintf(Text, sizeof(Text), "link: QEMU capabilities 0x%02X", Command[1]);
    return Text;
  }
  return "link: control command [" + bmc::Hex(Command) + "]";
}

// A volatile sig_atomic_t is what standard C++ lets a signal handler write, so the handler does
// nothing more and the loops do the cleanup.
volatile sig_atomic_t mStop = 0;
void OnSignal(int) { mStop = 1; }

}  // namespace

int main(int Argc, char **Argv) {
  OPTIONS O = ParseOptions(Argc, Argv);
  std::ofstream LogFile;
  if (!O.logPath.empty()) {
    LogFile.open(O.logPath, std::ios::trunc);
    if (!LogFile) Die("cannot write " + O.logPath);
  }
  std::ostream &Log = O.logPath.empty() ? std::cerr : LogFile;
  std::ofstream Capture;
  if (!O.capturePath.empty()) {
    Capture.open(O.capturePath, std::ios::trunc);
    if (!Capture) Die("cannot write " + O.capturePath);
    Capture << "# frames on QEMU's ipmi-bmc-extern link; qemu: QEMU to the BMC, bmc: back\n";
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);

  bmc::Bmc Bmc;
  Bmc.SetGuid(O.guid);
  if (O.fault) Bmc.AddFault(*O.fault);
  auto SaveState = [&] {
    if (!O.statePath.empty()) WriteFileAtomically(O.statePath, Bmc.StateJson());
  };
  // Writes the starting state before connecting, so the file is there even while no request has
  // come.
  SaveState();

  const std::string Where = O.socketPath.empty() ? O.tcp : O.socketPath;
  auto Started = std::chrono::steady_clock::now();
  int Fd = -1;
  unsigned Attempts = 0;
  // Retries about every 20 ms. Elapsed time is measured after the attempt, so at least one is made
  // unless a stop signal came first.
  while (Fd < 0 && !mStop) {
    Attempts++;
    Fd = TryConnect(O);
    double Waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();
    if (Fd < 0) {
      if (Waited >= O.connectTimeoutS) {
        Log << "no QEMU at " << Where << " after " << Attempts << " attempts\n";
        Log.flush();
        std::fprintf(stderr, "bmc-simulator: nothing listens at %s; start QEMU first\n",
                     Where.c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Reached without a descriptor when a signal ended the wait; the timeout has already returned
  // above.
  if (Fd < 0) return 1;
  // Zero point for the times passed to Bmc.Handle, so they count milliseconds since the link came
  // up.
  auto LinkUp = std::chrono::steady_clock::now();
  Log << "connected to " << Where << " after " << Attempts << " attempt"
      << (Attempts == 1 ? "" : "s") << "; system GUID " << bmc::FormatGuid(Bmc.SystemGuid())
      << "\n";
  Log.flush();

  // Lives outside the loop because a stream read can end in the middle of a frame or hold several;
  // a decoder made anew for each read would lose the unfinished part.
  bmc::Decoder Decoder;
  std::vector<uint8_t> Buffer(4096);
  bool Open = true;
  while (Open && !mStop) {
    pollfd Poll{Fd, POLLIN, 0};
    // The 200 ms limit lets the loop see mStop on an idle link, even if the signal arrived just
    // before poll was entered. A timeout returns 0 and goes round again.
    int Ready = poll(&Poll, 1, 200);
    if (Ready < 0 && errno == EINTR) continue;
    if (Ready <= 0) continue;
    ssize_t Count = recv(Fd, Buffer.data(), Buffer.size(), 0);
    if (Count < 0 && errno == EINTR) continue;
    if (Count <= 0) {
      Log << "QEMU closed the link\n";
      break;
    }
    // Taken once per read, so all requests that arrive together carry the same time.
    double AtMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - LinkUp)
            .count();
    for (const bmc::Frame &F : Decoder.Feed(Buffer.data(), static_cast<size_t>(Count))) {
      if (Capture) Capture << "qemu: " << bmc::Hex(F.wire) << "\n";
      // Dropped frames are captured and logged but get no answer and never reach the BMC. This
      // test comes before the kind is looked at.
      if (F.badEscape) {
        Log << "dropped a frame with a bad escape: [" << bmc::Hex(F.wire) << "]\n";
        continue;
      }
      if (F.kind == bmc::Frame::Kind::Control) {
        Log << DescribeControl(F.bytes) << "\n";
        continue;
      }
      std::string Why;
      std::optional<bmc::Request> Req = bmc::ParseRequest(F.bytes, &Why);
      if (!Req) {
        Log << "dropped a message: " << Why << ": [" << bmc::Hex(F.wire) << "]\n";
        continue;
      }
      std::vector<Bytes> LinkCommands;
      std::optional<bmc::Response> Rsp = Bmc.Handle(*Req, AtMs, &LinkCommands);
      // Relies on Handle having logged this request, answered or not; back() on an empty log would
      // be undefined.
      Log << bmc::Bmc::Describe(Bmc.Log().back()) << "\n";
      if (Rsp) {
        Bytes Wire = bmc::EncodeResponse(*Rsp);
        if (Capture) Capture << "bmc: " << bmc::Hex(Wire) << "\n";
        Open = SendAll(Fd, Wire);
      }
      // Link commands go out after the response to the request that caused them, and a failed send
      // stops further sends for this request.
      for (const Bytes &Command : LinkCommands) {
        Bytes Wire = bmc::EncodeControl(Command);
        if (Capture) Capture << "bmc: " << bmc::Hex(Wire) << "\n";
        Log << "link: sent control command [" << bmc::Hex(Command) << "]\n";
        Open = Open && SendAll(Fd, Wire);
      }
      // Saved after each handled request, so the file is current even if the process is killed
      // later.
      SaveState();
    }
    Log.flush();
    if (Capture) Capture.flush();
  }
  close(Fd);
  SaveState();
  Log << Bmc.Log().size() << " requests; system GUID " << bmc::FormatGuid(Bmc.SystemGuid()) << " ("
      << Bmc.GuidWrites() << " writes)\n";
  Log.flush();
  if (O.printState) std::fputs(Bmc.StateJson().c_str(), stdout);
  return 0;
}
