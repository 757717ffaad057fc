// bmc-simulator: a BMC at the other end of QEMU's ipmi-bmc-extern device.
//
// QEMU owns the socket (-chardev socket,id=bmc,path=PATH,server=on,wait=off with
// -device ipmi-bmc-extern,id=bmc0,chardev=bmc -device isa-ipmi-kcs,bmc=bmc0); the simulator
// connects to it and keeps trying until QEMU is listening, because QEMU 7.2 crashes when a
// client connects while it is still creating the device. It answers each request (see
// BmcCore.h), logs every exchange in a readable form, and can write what it holds as JSON.
// It leaves when QEMU closes the link, or on SIGINT/SIGTERM, writing the JSON one last time.
//
// The JSON holds every exchange, so rewriting it is proportional to the run so far: it is
// written at start (which also proves the folder is there), when the link has been quiet for a
// poll interval, at most about once a second under a steady stream, and when it leaves. A long
// stream of requests therefore costs a bounded share of the time, not a rewrite per request.
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FirmwareChain/Bmc/BmcCore.h"
#include "FirmwareChain/Bmc/BmcWire.h"
#include "FirmwareChain/Bmc/OutputFiles.h"
#include "FirmwareChain/Bmc/SimulatorOptions.h"
#include "FirmwareChain/Bmc/TextEscape.h"

namespace {

using bmc::Bytes;
using Clock = std::chrono::steady_clock;

// How long poll waits; a link quiet for this long gets its state written.
constexpr int POLL_MS = 200;
// Under a steady stream, the state is rewritten at most this often, and never more often than
// ten times the last rewrite took (so rewriting stays a small share of the time however long
// the run grows).
constexpr auto MIN_STATE_GAP = std::chrono::seconds(1);
// The bytes of a dropped frame shown in the log.
constexpr size_t SHOWN_BYTES = 16;

// A refused command line ends it with 2, an output it cannot write with 1.
[[noreturn]] void Die(const std::string &Text, int Status = 2) {
  std::fprintf(stderr, "bmc-simulator: %s\n", Text.c_str());
  std::exit(Status);
}

constexpr int WRITE_FAILED = 1;

int TryConnect(const bmc::SimulatorOptions &O) {
  if (!O.socketPath.empty()) {
    int Fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (Fd < 0) return -1;
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    std::memcpy(Address.sun_path, O.socketPath.c_str(), O.socketPath.size() + 1);
    if (connect(Fd, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) == 0) return Fd;
    close(Fd);
    return -1;
  }
  addrinfo Hints{};
  Hints.ai_socktype = SOCK_STREAM;
  addrinfo *Found = nullptr;
  if (getaddrinfo(O.tcpHost.c_str(), O.tcpPort.c_str(), &Hints, &Found) != 0) {
    return -1;
  }
  int Fd = -1;
  for (addrinfo *At = Found; At != nullptr && Fd < 0; At = At->ai_next) {
    Fd = socket(At->ai_family, At->ai_socktype, At->ai_protocol);
    if (Fd >= 0 && connect(Fd, At->ai_addr, At->ai_addrlen) != 0) {
      close(Fd);
      Fd = -1;
    }
  }
  freeaddrinfo(Found);
  return Fd;
}

bool SendAll(int Fd, const Bytes &Data) {
  size_t Sent = 0;
  while (Sent < Data.size()) {
    ssize_t Count = send(Fd, Data.data() + Sent, Data.size() - Sent, MSG_NOSIGNAL);
    if (Count < 0 && errno == EINTR) continue;
    if (Count <= 0) return false;
    Sent += static_cast<size_t>(Count);
  }
  return true;
}

std::string DescribeControl(const Bytes &Command) {
  if (Command.size() == 2 && Command[0] == bmc::CONTROL_VERSION) {
    return "link: QEMU speaks version " + std::to_string(Command[1]);
  }
  if (Command.size() == 2 && Command[0] == bmc::CONTROL_CAPABILITIES) {
    char Text[64];
    std::snprintf(Text, sizeof(Text), "link: QEMU capabilities 0x%02X", Command[1]);
    return Text;
  }
  return "link: control command [" + bmc::Hex(Command) + "]";
}

std::string Shown(const Bytes &Wire) {
  Bytes First(Wire.begin(), Wire.begin() + std::min(Wire.size(), SHOWN_BYTES));
  return "[" + bmc::Hex(First) + (Wire.size() > SHOWN_BYTES ? " ...]" : "]");
}

std::string TooLong(size_t Size) {
  return std::to_string(Size) + " bytes, longer than any message on the link (" +
         std::to_string(bmc::MAX_FRAME_BYTES) + " bytes unescaped)";
}

volatile sig_atomic_t mStopSignal = 0;
void OnSignal(int Signal) { mStopSignal = Signal; }

void CatchStopSignals() {
  struct sigaction Action {};
  Action.sa_handler = OnSignal;
  sigemptyset(&Action.sa_mask);
  Action.sa_flags = 0;  // no SA_RESTART: poll and recv return EINTR, and the loop sees the stop
  sigaction(SIGINT, &Action, nullptr);
  sigaction(SIGTERM, &Action, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a closed log pipe is a write error, not the end
}

// The state file: written when asked and due, and always at the end.
class StateWriter {
 public:
  StateWriter(const std::string &Path, const bmc::Bmc &Owner) : mPath(Path), mBmc(Owner) {}

  // Empty on success, else what failed.
  std::string Write() {
    mDirty = false;
    if (mPath.empty()) return "";
    auto Start = Clock::now();
    std::string Failed = bmc::ReplaceFile(mPath, mBmc.StateJson());
    mLastWrite = Clock::now();
    mLastDuration = mLastWrite - Start;
    return Failed;
  }
  void Changed() { mDirty = true; }
  // A write is due: something changed, and the link is quiet or the last write is long enough
  // ago.
  bool Due(bool Quiet) const {
    if (!mDirty || mPath.empty()) return false;
    auto Gap = std::max<Clock::duration>(MIN_STATE_GAP, 10 * mLastDuration);
    return Quiet || Clock::now() - mLastWrite >= Gap;
  }

 private:
  std::string mPath;
  const bmc::Bmc &mBmc;
  bool mDirty = false;
  Clock::time_point mLastWrite = Clock::now();
  Clock::duration mLastDuration{};
};

}  // namespace

int main(int Argc, char **Argv) {
  bmc::SimulatorOptions O;
  std::string Refusal;
  switch (
      bmc::ParseSimulatorOptions(std::vector<std::string>(Argv + 1, Argv + Argc), &O, &Refusal)) {
    case bmc::OptionsOutcome::Help:
      std::fputs(bmc::SIMULATOR_USAGE, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case bmc::OptionsOutcome::Refused:
      Die(Refusal);
    case bmc::OptionsOutcome::Run:
      break;
  }
  if (std::string Refusal = bmc::CheckOutputs({{"--socket", O.socketPath, false},
                                               {"--log", O.logPath, true},
                                               {"--capture", O.capturePath, true},
                                               {"--state", O.statePath, true}});
      !Refusal.empty()) {
    Die(Refusal);
  }
  auto OpenOr = [](const std::string &Path, const char *What) -> std::streambuf * {
    if (Path.empty()) return nullptr;
    std::string Failed;
    int Fd = bmc::OpenOutput(Path, &Failed);
    if (Fd < 0) {
      Die(std::string("cannot write the ") + What + " " + bmc::ShortLogText(Path, 200) + ": " +
              Failed,
          WRITE_FAILED);
    }
    return new bmc::FdStreamBuf(Fd);
  };
  std::unique_ptr<std::streambuf> LogBuf(OpenOr(O.logPath, "log"));
  std::unique_ptr<std::streambuf> CaptureBuf(OpenOr(O.capturePath, "capture"));
  std::ostream LogFile(LogBuf.get());
  std::ostream &Log = LogBuf ? LogFile : std::cerr;
  // Without --capture the stream has no buffer, stays failed, and "if (Capture)" skips it.
  std::ostream Capture(CaptureBuf.get());
  if (Capture) {
    Capture << "# frames on QEMU's ipmi-bmc-extern link; qemu: QEMU to the BMC, bmc: back\n";
  }
  CatchStopSignals();

  bmc::Bmc Bmc;
  Bmc.SetGuid(O.guid);
  if (O.fault) Bmc.AddFault(*O.fault);
  StateWriter State(O.statePath, Bmc);
  if (std::string Failed = State.Write(); !Failed.empty()) {
    Die("cannot write the state " + bmc::ShortLogText(O.statePath, 200) + ": " + Failed,
        WRITE_FAILED);
  }
  // A failed rewrite is logged once, leaves the last state on disk as it was, and makes the
  // exit status 1 unless a later rewrite succeeds.
  bool StateFailed = false;
  std::string StateError;
  auto SaveState = [&] {
    std::string Failed = State.Write();
    if (!Failed.empty() && !StateFailed) {
      Log << "cannot write the state " << bmc::LogText(O.statePath) << ": " << Failed << "\n";
    }
    StateFailed = !Failed.empty();
    if (StateFailed) StateError = Failed;
  };

  const std::string Where =
      bmc::LogText(O.socketPath.empty() ? O.tcpHost + ":" + O.tcpPort : O.socketPath);
  auto Started = Clock::now();
  int Fd = -1;
  unsigned Attempts = 0;
  while (Fd < 0 && !mStopSignal) {
    Attempts++;
    Fd = TryConnect(O);
    double Waited = std::chrono::duration<double>(Clock::now() - Started).count();
    if (Fd < 0) {
      if (Waited >= O.connectTimeoutS) {
        Log << "no QEMU at " << Where << " after " << Attempts << " attempt"
            << (Attempts == 1 ? "" : "s") << "\n";
        Log.flush();
        std::fprintf(stderr, "bmc-simulator: nothing listens at %s; start QEMU first\n",
                     Where.c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  auto LinkUp = Clock::now();
  if (Fd >= 0) {
    Log << "connected to " << Where << " after " << Attempts << " attempt"
        << (Attempts == 1 ? "" : "s") << "; system GUID " << bmc::FormatGuid(Bmc.SystemGuid())
        << "\n";
    Log.flush();
  }

  bmc::Decoder Decoder;
  std::vector<uint8_t> Buffer(4096);
  bool Open = Fd >= 0;
  while (Open && !mStopSignal) {
    pollfd Poll{Fd, POLLIN, 0};
    int Ready = poll(&Poll, 1, POLL_MS);
    if (State.Due(Ready == 0)) SaveState();
    if (Ready <= 0) continue;  // quiet, or a signal (the loop condition sees it)
    ssize_t Count = recv(Fd, Buffer.data(), Buffer.size(), 0);
    if (Count < 0 && errno == EINTR) continue;
    if (Count <= 0) {
      if (Decoder.Dropping()) {
        Log << "QEMU closed the link inside a frame of " << TooLong(Decoder.Pending()) << "\n";
      } else if (Decoder.Pending() != 0) {
        Log << "QEMU closed the link inside a frame, after " << Decoder.Pending()
            << " bytes of it\n";
      }
      Log << "QEMU closed the link\n";
      break;
    }
    double AtMs = std::chrono::duration<double, std::milli>(Clock::now() - LinkUp).count();
    for (const bmc::Frame &F : Decoder.Feed(Buffer.data(), static_cast<size_t>(Count))) {
      if (F.tooLong) {
        if (Capture)
          Capture << "# qemu: dropped " << F.wireSize << " bytes " << Shown(F.wire) << "\n";
        Log << "dropped a frame of " << TooLong(F.wireSize) << ": " << Shown(F.wire) << "\n";
        continue;
      }
      if (Capture) Capture << "qemu: " << bmc::Hex(F.wire) << "\n";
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
      State.Changed();
      Log << bmc::Bmc::Describe(Bmc.Log().back()) << "\n";
      if (Rsp) {
        Bytes Wire = bmc::EncodeResponse(*Rsp);
        if (Capture) Capture << "bmc: " << bmc::Hex(Wire) << "\n";
        Open = Open && SendAll(Fd, Wire);
      }
      for (const Bytes &Command : LinkCommands) {
        Bytes Wire = bmc::EncodeControl(Command);
        if (Capture) Capture << "bmc: " << bmc::Hex(Wire) << "\n";
        Log << "link: sent control command [" << bmc::Hex(Command) << "]\n";
        Open = Open && SendAll(Fd, Wire);
      }
    }
    Log.flush();
    if (Capture) Capture.flush();
  }
  if (Fd >= 0) close(Fd);
  int Stopped = mStopSignal;
  if (Stopped != 0) {
    Log << "stopped by " << (Stopped == SIGINT ? "SIGINT" : "SIGTERM") << "\n";
  }
  SaveState();
  Log << Bmc.Log().size() << " requests; system GUID " << bmc::FormatGuid(Bmc.SystemGuid()) << " ("
      << Bmc.GuidWrites() << " writes)\n";
  Log.flush();
  if (Capture) Capture.flush();
  int Status = Stopped == SIGINT ? 130 : 0;
  if (O.printState) {
    std::fputs(Bmc.StateJson().c_str(), stdout);
    if (std::fflush(stdout) != 0) {
      std::fprintf(stderr, "bmc-simulator: cannot write the state on standard output: %s\n",
                   std::strerror(errno));
      Status = 1;
    }
  }
  if (StateFailed) {
    std::fprintf(stderr, "bmc-simulator: cannot write the state %s: %s\n",
                 bmc::ShortLogText(O.statePath, 200).c_str(), StateError.c_str());
    Status = 1;
  }
  Capture.flush();
  if (!Log || (CaptureBuf && !Capture)) {
    std::fprintf(stderr, "bmc-simulator: cannot write the %s\n", !Log ? "log" : "capture");
    Status = 1;
  }
  return Status;
}
