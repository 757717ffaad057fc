// The bmc-simulator program against a stand-in for QEMU's end of the link: a Unix socket
// server in a scratch folder that the simulator connects to, as it does to QEMU's chardev.
// These are the checks that need the real process: what it writes at exit and on a signal,
// what memory a frame without an end costs it, and what reaches its log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FirmwareChain/Bmc/BmcCore.h"
#include "FirmwareChain/Bmc/BmcWire.h"

extern char **environ;

namespace {

using namespace bmc;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

std::vector<std::string> Lines(const std::string &Text) {
  std::vector<std::string> Out;
  std::stringstream In(Text);
  for (std::string Line; std::getline(In, Line);) Out.push_back(Line);
  return Out;
}

// Runs bmc-simulator with Args; its standard error goes to Folder/stderr.txt.
pid_t Spawn(const fs::path &Folder, const std::vector<std::string> &Args) {
  std::vector<std::string> Words = {BMC_SIMULATOR_PATH};
  Words.insert(Words.end(), Args.begin(), Args.end());
  std::vector<char *> Argv;
  for (std::string &Word : Words) Argv.push_back(Word.data());
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  std::string Err = (Folder / "stderr.txt").string();
  posix_spawn_file_actions_addopen(&Actions, 2, Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t Pid = -1;
  int Failed = posix_spawn(&Pid, Argv[0], &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  return Failed == 0 ? Pid : -1;
}

// The exit status, or -1 (after killing it) when it does not end within Limit.
int Wait(pid_t Pid, std::chrono::milliseconds Limit = std::chrono::seconds(20)) {
  auto Deadline = Clock::now() + Limit;
  int Status = 0;
  while (waitpid(Pid, &Status, WNOHANG) == 0) {
    if (Clock::now() > Deadline) {
      kill(Pid, SIGKILL);
      waitpid(Pid, &Status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}

// The largest resident set the process has had, in KiB.
long PeakRssKib(pid_t Pid) {
  std::ifstream In("/proc/" + std::to_string(Pid) + "/status");
  for (std::string Line; std::getline(In, Line);) {
    if (Line.rfind("VmHWM:", 0) == 0) return std::strtol(Line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

class Simulator : public ::testing::Test {
 protected:
  void SetUp() override {
    char Template[] = "/tmp/bmc-sim-test-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    mFolder = Template;
    mListen = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    std::string Path = (mFolder / "bmc.sock").string();
    std::strcpy(Address.sun_path, Path.c_str());
    ASSERT_EQ(bind(mListen, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)), 0);
    ASSERT_EQ(listen(mListen, 1), 0);
  }
  void TearDown() override {
    if (mLink >= 0) close(mLink);
    if (mListen >= 0) close(mListen);
    if (mPid > 0 && waitpid(mPid, nullptr, WNOHANG) == 0) {
      kill(mPid, SIGKILL);
      waitpid(mPid, nullptr, 0);
    }
    fs::remove_all(mFolder);
  }

  // Starts the simulator the way the boot harness does, and takes its connection.
  void Start(std::vector<std::string> Extra = {}) {
    std::vector<std::string> Args = {"--socket",
                                     (mFolder / "bmc.sock").string(),
                                     "--connect-timeout",
                                     "20",
                                     "--log",
                                     (mFolder / "bmc.log").string(),
                                     "--state",
                                     (mFolder / "bmc-state.json").string(),
                                     "--capture",
                                     (mFolder / "bmc-wire.txt").string()};
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    mPid = Spawn(mFolder, Args);
    ASSERT_GT(mPid, 0);
    pollfd Poll{mListen, POLLIN, 0};
    ASSERT_EQ(poll(&Poll, 1, 10000), 1) << "the simulator did not connect";
    mLink = accept(mListen, nullptr, nullptr);
    ASSERT_GE(mLink, 0);
    Send(Bytes{CONTROL_VERSION, 0x01, CONTROL_END, CONTROL_CAPABILITIES, 0x3F, CONTROL_END});
  }

  void Send(const Bytes &Data) {
    size_t Sent = 0;
    while (Sent < Data.size()) {
      ssize_t Count = send(mLink, Data.data() + Sent, Data.size() - Sent, MSG_NOSIGNAL);
      ASSERT_GT(Count, 0) << std::strerror(errno);
      Sent += static_cast<size_t>(Count);
    }
  }

  // Sends Req and returns the answer QEMU would take.
  std::optional<Response> Ask(const Request &Req) {
    Send(EncodeRequest(Req));
    uint8_t Buffer[512];
    while (true) {
      for (const Frame &F : mFromBmc.Feed(mPending)) {
        if (F.kind == Frame::Kind::Message) {
          mPending.clear();
          return ParseResponse(F.bytes);
        }
      }
      mPending.clear();
      pollfd Poll{mLink, POLLIN, 0};
      if (poll(&Poll, 1, 5000) != 1) return std::nullopt;
      ssize_t Count = recv(mLink, Buffer, sizeof(Buffer), 0);
      if (Count <= 0) return std::nullopt;
      mPending.assign(Buffer, Buffer + Count);
    }
  }

  // QEMU leaves: the link closes, and the simulator ends.
  int CloseLink() {
    close(mLink);
    mLink = -1;
    return Wait(mPid);
  }

  nlohmann::json State() {
    return nlohmann::json::parse(ReadFile(mFolder / "bmc-state.json"), nullptr, false);
  }

  fs::path mFolder;
  int mListen = -1;
  int mLink = -1;
  pid_t mPid = -1;
  Decoder mFromBmc;
  Bytes mPending;
};

Request Label(uint8_t Seq, const std::string &Text) {
  return Request{Seq, NET_FN_SIMULATOR, 0, CMD_SIM_LABEL, Bytes(Text.begin(), Text.end())};
}

Request DeviceId(uint8_t Seq) { return Request{Seq, NET_FN_APP, 0, CMD_GET_DEVICE_ID, {}}; }

// 5,000 requests cost well under a second, and the state at exit holds every one of them.
TEST_F(Simulator, WritesEveryExchangeOfALongRunWhenTheLinkCloses) {
  Start();
  constexpr int REQUESTS = 5000;
  auto Begin = Clock::now();
  ASSERT_TRUE(Ask(Label(0, "many")).has_value());
  for (int Index = 1; Index < REQUESTS; ++Index) {
    std::optional<Response> Rsp = Ask(DeviceId(static_cast<uint8_t>(Index)));
    ASSERT_TRUE(Rsp.has_value()) << "request " << Index;
    ASSERT_EQ(Rsp->seq, static_cast<uint8_t>(Index));
  }
  double Seconds = std::chrono::duration<double>(Clock::now() - Begin).count();
  ASSERT_EQ(CloseLink(), 0) << ReadFile(mFolder / "stderr.txt");
  // A rewrite per request took 27 s for these; a few rewrites take a fraction of one.
  EXPECT_LT(Seconds, 5.0);

  nlohmann::json S = State();
  ASSERT_FALSE(S.is_discarded()) << "the state is not JSON";
  ASSERT_EQ(S["exchanges"].size(), size_t(REQUESTS));
  for (int Index = 1; Index < REQUESTS; ++Index) {
    const nlohmann::json &E = S["exchanges"][size_t(Index)];
    ASSERT_EQ(E["seq"], Index % 256);
    ASSERT_EQ(E["label"], "many");
    ASSERT_EQ(E["completion_code"], 0);
  }
  std::string Log = ReadFile(mFolder / "bmc.log");
  EXPECT_NE(Log.find(std::to_string(REQUESTS) + " requests"), std::string::npos);
  EXPECT_FALSE(fs::exists(mFolder / "bmc-state.json.tmp"));
}

// A signal ends it at once, with everything it answered in the state.
TEST_F(Simulator, ASignalWritesTheStateWithNothingLost) {
  struct CASE {
    int signal;
    int status;
  };
  const CASE CASES[] = {{SIGTERM, 0}, {SIGINT, 130}};
  for (const CASE &Case : CASES) {
    TearDown();
    SetUp();
    Start();
    ASSERT_TRUE(Ask(Label(0, "signal")).has_value());
    for (int Index = 1; Index <= 40; ++Index) {
      ASSERT_TRUE(Ask(DeviceId(static_cast<uint8_t>(Index))).has_value());
    }
    auto Sent = Clock::now();
    kill(mPid, Case.signal);
    int Status = Wait(mPid, std::chrono::seconds(5));
    EXPECT_LT(Clock::now() - Sent, std::chrono::seconds(2)) << "signal " << Case.signal;
    EXPECT_EQ(Status, Case.status) << "signal " << Case.signal;
    nlohmann::json S = State();
    ASSERT_FALSE(S.is_discarded()) << "signal " << Case.signal;
    ASSERT_EQ(S["exchanges"].size(), 41u) << "signal " << Case.signal;
    EXPECT_EQ(S["exchanges"][40]["seq"], 40);
    EXPECT_NE(ReadFile(mFolder / "bmc.log")
                  .find(Case.signal == SIGINT ? "stopped by SIGINT" : "stopped by SIGTERM"),
              std::string::npos);
  }
}

// While the link stays open and quiet, the state on disk catches up with what was answered.
TEST_F(Simulator, WritesTheStateOnceTheLinkIsQuiet) {
  Start();
  for (int Index = 0; Index < 10; ++Index) {
    ASSERT_TRUE(Ask(DeviceId(static_cast<uint8_t>(Index))).has_value());
  }
  auto Deadline = Clock::now() + std::chrono::seconds(3);
  size_t Seen = 0;
  while (Clock::now() < Deadline && Seen != 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    nlohmann::json S = State();
    Seen = S.is_discarded() ? 0 : S["exchanges"].size();
  }
  EXPECT_EQ(Seen, 10u) << "the state did not catch up while the link was open";
  ASSERT_EQ(CloseLink(), 0);
}

// 200 MB without a terminator: memory stays flat, the log gets one line for all of it, and the
// next request is answered as usual.
TEST_F(Simulator, DropsAFrameWithoutAnEndInBoundedMemoryAndAnswersTheNextOne) {
  Start();
  ASSERT_TRUE(Ask(DeviceId(1)).has_value());
  const Bytes CHUNK(1 << 20, 0x41);
  constexpr size_t CHUNKS = 200;
  for (size_t Index = 0; Index < CHUNKS; ++Index) Send(CHUNK);
  Send(Bytes{MESSAGE_END});
  std::optional<Response> Next = Ask(DeviceId(2));
  ASSERT_TRUE(Next.has_value()) << "no answer after the long frame";
  EXPECT_EQ(Next->seq, 2);
  EXPECT_EQ(Next->completionCode, CC_NORMAL);
  long Peak = PeakRssKib(mPid);
  ASSERT_EQ(CloseLink(), 0);
  EXPECT_GT(Peak, 0);
  EXPECT_LT(Peak, 64 * 1024) << "peak resident set " << Peak << " KiB";

  std::vector<std::string> Log = Lines(ReadFile(mFolder / "bmc.log"));
  size_t Dropped = 0;
  for (const std::string &Line : Log) {
    EXPECT_LT(Line.size(), 400u) << Line.substr(0, 400);
    if (Line.find("dropped") != std::string::npos) {
      Dropped++;
      EXPECT_NE(Line.find(std::to_string(CHUNKS * CHUNK.size() + 1) + " bytes"), std::string::npos)
          << Line;
      EXPECT_NE(Line.find("302"), std::string::npos) << Line;
    }
  }
  EXPECT_EQ(Dropped, 1u);
  nlohmann::json S = State();
  ASSERT_EQ(S["exchanges"].size(), 2u);
  // The capture stays readable as hex lines; the dropped frame is a comment.
  for (const std::string &Line : Lines(ReadFile(mFolder / "bmc-wire.txt"))) {
    EXPECT_TRUE(Line.rfind("qemu: ", 0) == 0 || Line.rfind("bmc: ", 0) == 0 || Line[0] == '#')
        << Line.substr(0, 100);
    EXPECT_LT(Line.size(), 2000u);
  }
}

// A label is guest text: in the log it cannot start a line of its own, and in the state it
// cannot break the JSON.
TEST_F(Simulator, ALabelCannotForgeALogLineNorBreakTheState) {
  Start();
  const std::string FORGED = "x\n     1.000 ms  seq 0x99  forged\r\x1b[31m\xff\xc3";
  ASSERT_TRUE(Ask(Label(1, FORGED)).has_value());
  ASSERT_TRUE(Ask(DeviceId(2)).has_value());
  ASSERT_EQ(CloseLink(), 0);
  size_t Mentions = 0;
  for (const std::string &Line : Lines(ReadFile(mFolder / "bmc.log"))) {
    EXPECT_NE(Line.rfind("     1.000 ms", 0), 0u) << "forged line: " << Line;
    for (char C : Line) ASSERT_TRUE(C >= 0x20 && C < 0x7F) << Line;
    if (Line.find("forged") != std::string::npos) {
      Mentions++;
      EXPECT_NE(Line.find("x\\x0a     1.000 ms  seq 0x99  forged\\x0d\\x1b[31m\\xff\\xc3"),
                std::string::npos)
          << Line;
    }
  }
  EXPECT_EQ(Mentions, 2u) << "the label's own line and the request under it";
  nlohmann::json S = State();
  ASSERT_FALSE(S.is_discarded()) << ReadFile(mFolder / "bmc-state.json");
  std::string Decoded = S["exchanges"][1]["label"];
  EXPECT_EQ(Decoded.rfind("x\n     1.000 ms  seq 0x99  forged\r\x1b[31m", 0), 0u);
}

// What it refuses before it starts: exit status 2 and one line that says why.
TEST_F(Simulator, RefusesBadOptionsAndUnwritableFilesAtStart) {
  const std::string Socket = (mFolder / "bmc.sock").string();
  const std::string Missing = (mFolder / "missing" / "file").string();
  struct CASE {
    std::vector<std::string> args;
    const char *words;
  };
  const CASE CASES[] = {
      {{"--connect-timeout", "abc"}, "--connect-timeout 'abc': expected seconds"},
      {{"--connect-timeout", "nan"}, "--connect-timeout 'nan'"},
      {{"--connect-timeout", "-1"}, "--connect-timeout '-1'"},
      {{"--connect-timeout", "inf"}, "--connect-timeout 'inf'"},
      {{"--completion-code", "010"}, "leading zero"},
      {{"--state", Missing}, "--state '"},
      {{"--log", Missing}, "does not exist"},
      {{"--capture", Missing}, "--capture '"},
      {{"--bogus"}, "unknown option '--bogus'"},
  };
  for (const CASE &Case : CASES) {
    std::vector<std::string> Args = {"--socket", Socket};
    Args.insert(Args.end(), Case.args.begin(), Case.args.end());
    pid_t Pid = Spawn(mFolder, Args);
    ASSERT_GT(Pid, 0);
    EXPECT_EQ(Wait(Pid), 2) << Case.words;
    std::vector<std::string> Err = Lines(ReadFile(mFolder / "stderr.txt"));
    ASSERT_EQ(Err.size(), 1u) << Case.words;
    EXPECT_NE(Err[0].find(Case.words), std::string::npos) << Err[0];
    EXPECT_FALSE(fs::exists(mFolder / "missing")) << Case.words;
  }
}

// An output that is no regular file, or the same file as another output or the socket, is
// refused before anything is written: exit status 2, one line naming the option, the path and
// the form it expected, and every file as it was. As root, --state /dev/null used to replace
// the machine's null device with a regular file.
TEST_F(Simulator, RefusesOutputsThatWouldReplaceADeviceAFolderOrEachOther) {
  const std::string Socket = (mFolder / "bmc.sock").string();
  std::ofstream(mFolder / "old.json") << "old";
  fs::create_directory(mFolder / "sub");
  fs::create_symlink(mFolder / "old.json", mFolder / "link");
  // A null device of our own where we may make one, so that a fault cannot cost the machine
  // its /dev/null.
  fs::path Device = mFolder / "null-device";
  if (mknod(Device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) Device = "/dev/null";
  const std::string Old = (mFolder / "old.json").string();
  const std::string New = (mFolder / "new.txt").string();
  struct CASE {
    std::vector<std::string> args;
    std::vector<std::string> words;
  };
  const CASE CASES[] = {
      {{"--state", Device.string()}, {"--state '", "a character device", "regular file"}},
      {{"--log", Device.string()}, {"--log '", "a character device"}},
      {{"--capture", Device.string()}, {"--capture '", "a character device"}},
      {{"--state", (mFolder / "sub").string()}, {"--state '", "a folder"}},
      {{"--state", (mFolder / "link").string()}, {"--state '", "a symbolic link"}},
      {{"--log", Socket}, {"--log '", "a socket"}},
      {{"--log", New, "--capture", New, "--state", New}, {"--capture '", "same file as --log"}},
      {{"--log", Old, "--state", Old}, {"--state '", "same file as --log"}},
      {{"--capture", New, "--state", (mFolder / "sub/../new.txt").string()},
       {"--state '", "same file as --capture"}},
  };
  for (const CASE &Case : CASES) {
    std::vector<std::string> Args = {"--socket", Socket, "--connect-timeout", "0"};
    Args.insert(Args.end(), Case.args.begin(), Case.args.end());
    pid_t Pid = Spawn(mFolder, Args);
    ASSERT_GT(Pid, 0);
    std::string Name = Case.args[0] + " " + Case.args[1];
    EXPECT_EQ(Wait(Pid), 2) << Name;
    std::vector<std::string> Err = Lines(ReadFile(mFolder / "stderr.txt"));
    ASSERT_EQ(Err.size(), 1u) << Name;
    for (const std::string &Word : Case.words) {
      EXPECT_NE(Err[0].find(Word), std::string::npos) << Err[0] << " lacks " << Word;
    }
    EXPECT_EQ(ReadFile(mFolder / "old.json"), "old") << Name;
    EXPECT_FALSE(fs::exists(New)) << Name;
    struct stat Info {};
    ASSERT_EQ(stat(Device.c_str(), &Info), 0);
    EXPECT_TRUE(S_ISCHR(Info.st_mode)) << Name << ": the device node is gone";
  }
  EXPECT_TRUE(fs::is_symlink(mFolder / "link"));
  EXPECT_TRUE(fs::is_directory(mFolder / "sub"));
}

// A state that cannot be written (here the file size limit, as a full disk would) ends it with
// exit status 1 and the reason; the previous state file stays as it was, with no temporary.
TEST_F(Simulator, AStateItCannotWriteEndsItWithStatusOneAndKeepsTheOldFile) {
  const std::string State = (mFolder / "bmc-state.json").string();
  std::ofstream(State) << "previous";
  std::vector<std::string> Words = {BMC_SIMULATOR_PATH, "--socket", (mFolder / "bmc.sock").string(),
                                    "--state", State};
  std::vector<char *> Argv;
  for (std::string &Word : Words) Argv.push_back(Word.data());
  Argv.push_back(nullptr);
  // Its standard error is a pipe: the size limit holds for files only.
  int Pipe[2];
  ASSERT_EQ(pipe(Pipe), 0);
  pid_t Pid = fork();
  ASSERT_GE(Pid, 0);
  if (Pid == 0) {
    dup2(Pipe[1], 2);
    close(Pipe[0]);
    close(Pipe[1]);
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    rlimit Limit{};
    getrlimit(RLIMIT_FSIZE, &Limit);
    Limit.rlim_cur = 8;
    setrlimit(RLIMIT_FSIZE, &Limit);
    execv(Argv[0], Argv.data());
    _exit(127);
  }
  close(Pipe[1]);
  EXPECT_EQ(Wait(Pid), 1);
  std::string Err;
  char Buffer[512];
  for (ssize_t Got; (Got = read(Pipe[0], Buffer, sizeof(Buffer))) > 0;) Err.append(Buffer, Got);
  close(Pipe[0]);
  std::vector<std::string> Said = Lines(Err);
  ASSERT_EQ(Said.size(), 1u) << Err;
  EXPECT_NE(Said[0].find("cannot write the state"), std::string::npos) << Said[0];
  EXPECT_EQ(ReadFile(State), "previous");
  size_t Files = 0;
  for (const fs::directory_entry &Entry : fs::directory_iterator(mFolder)) {
    Files++;
    EXPECT_EQ(Entry.path().string().find(".tmp"), std::string::npos) << Entry.path();
  }
  EXPECT_EQ(Files, 2u) << "the socket and the state";
}

// A time-out is a time-out: with nobody listening it gives up after it, with exit status 1.
TEST_F(Simulator, GivesUpConnectingAfterTheTimeOut) {
  const std::string Nobody = (mFolder / "nobody.sock").string();
  auto Begin = Clock::now();
  pid_t Pid = Spawn(mFolder, {"--socket", Nobody, "--connect-timeout", "0.3"});
  ASSERT_GT(Pid, 0);
  EXPECT_EQ(Wait(Pid, std::chrono::seconds(5)), 1);
  double Seconds = std::chrono::duration<double>(Clock::now() - Begin).count();
  EXPECT_GE(Seconds, 0.3);
  EXPECT_LT(Seconds, 2.0);
  EXPECT_NE(ReadFile(mFolder / "stderr.txt").find("nothing listens"), std::string::npos);
}

}  // namespace
