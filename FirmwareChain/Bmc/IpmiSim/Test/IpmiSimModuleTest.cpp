// OpenIPMI's ipmi_sim with our module loaded, driven the way QEMU drives it: a TCP connection
// to its VM serial interface, carrying the same frames as QEMU's ipmi-bmc-extern link (BmcWire).
// ipmi_sim runs from the project's own configuration and command templates, with its standard
// input held open by a FIFO, as the QEMU runner starts it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FirmwareChain/Bmc/BmcWire.h"

extern char **environ;

namespace {

using namespace bmc;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint8_t NET_FN_APP = 0x06;
constexpr uint8_t CMD_GET_SYSTEM_GUID = 0x37;
constexpr uint8_t CMD_GET_DEVICE_ID = 0x01;  // answered by ipmi_sim itself
constexpr uint8_t NET_FN_OEM = 0x30;
constexpr uint8_t CMD_SET_SYSTEM_GUID = 0x41;
constexpr uint8_t CMD_READ_SYSTEM_GUID = 0x42;
constexpr uint8_t NET_FN_HARNESS = 0x3E;
constexpr uint8_t CMD_ARM_FAULT = 0x01;
constexpr uint8_t CMD_LABEL = 0x02;
constexpr uint8_t CMD_CLEAR_FAULTS = 0x03;

const Bytes INITIAL_GUID = {0xA0, 0xA1, 0xAA, 0x03, 0x04, 0x05, 0x06, 0x07,
                            0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
const Bytes HOB_GUID = {0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0x78, 0x56,
                        0x90, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};

std::string ReadFile(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

std::string Replace(std::string Text, const std::string &From, const std::string &To) {
  for (size_t At = Text.find(From); At != std::string::npos; At = Text.find(From, At + To.size())) {
    Text.replace(At, From.size(), To);
  }
  return Text;
}

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort() {
  int Fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Addr{};
  Addr.sin_family = AF_INET;
  Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(Fd, reinterpret_cast<sockaddr *>(&Addr), sizeof(Addr));
  socklen_t Len = sizeof(Addr);
  getsockname(Fd, reinterpret_cast<sockaddr *>(&Addr), &Len);
  close(Fd);
  return ntohs(Addr.sin_port);
}

int Connect(int Port) {
  int Fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Addr{};
  Addr.sin_family = AF_INET;
  Addr.sin_port = htons(static_cast<uint16_t>(Port));
  Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(Fd, reinterpret_cast<sockaddr *>(&Addr), sizeof(Addr)) != 0) {
    close(Fd);
    return -1;
  }
  return Fd;
}

// ipmi_sim from the templates, in a scratch folder, with its log kept there.
class IpmiSim {
 public:
  // EarlierRecord: what the record file holds before ipmi_sim starts.
  explicit IpmiSim(const std::string &ModuleOptions, const std::string &EarlierRecord = "") {
    mDir = fs::temp_directory_path() /
           ("quorvel-ipmi-sim-" + std::to_string(getpid()) + "-" + std::to_string(sCount++));
    fs::remove_all(mDir);
    fs::create_directories(mDir / "state");
    if (!EarlierRecord.empty()) std::ofstream(Record()) << EarlierRecord;
    mVmPort = FreePort();
    mLanPort = FreePort();
    std::string Options = Replace(ModuleOptions, "@RECORD@", Record().string());
    std::string Conf = ReadFile(fs::path(IPMI_SIM_TEMPLATE_DIR) / "lan.conf.in");
    for (auto [From, To] : std::vector<std::pair<std::string, std::string>>{
             {"@NAME@", "quorvel-test"},
             {"@LAN_PORT@", std::to_string(mLanPort)},
             {"@VM_PORT@", std::to_string(mVmPort)},
             {"@USER@", "quorvel"},
             {"@PASSWORD@", "quorvel"},
             {"@LAN_GUID@", "00112233445566778899aabbccddeeff"},
             {"@MODULE@", IPMI_SIM_MODULE_PATH},
             {"@MODULE_OPTIONS@", Options}}) {
      Conf = Replace(Conf, From, To);
    }
    std::ofstream(mDir / "lan.conf") << Conf;
    fs::copy_file(fs::path(IPMI_SIM_TEMPLATE_DIR) / "commands.in", mDir / "commands");
    // ipmi_sim gives up when its standard input closes: a FIFO that this process holds open.
    mkfifo((mDir / "stdin").c_str(), 0600);
    mStdin = open((mDir / "stdin").c_str(), O_RDWR);
    int LogFd = open(Log().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, mStdin, 0);
    posix_spawn_file_actions_adddup2(&Actions, LogFd, 1);
    posix_spawn_file_actions_adddup2(&Actions, LogFd, 2);
    std::vector<std::string> Args = {IPMI_SIM_PATH,
                                     "-c",
                                     (mDir / "lan.conf").string(),
                                     "-f",
                                     (mDir / "commands").string(),
                                     "-s",
                                     (mDir / "state").string(),
                                     "-d"};
    std::vector<char *> Argv;
    for (std::string &Arg : Args) {
      Argv.push_back(Arg.data());
    }
    Argv.push_back(nullptr);
    if (posix_spawn(&mPid, IPMI_SIM_PATH, &Actions, nullptr, Argv.data(), environ) != 0) {
      mPid = -1;
    }
    posix_spawn_file_actions_destroy(&Actions);
    close(LogFd);
  }

  ~IpmiSim() {
    Disconnect();
    if (mPid > 0 && !mExited) {
      kill(mPid, SIGTERM);
      waitpid(mPid, nullptr, 0);
    }
    close(mStdin);
    if (!::testing::Test::HasFailure()) {
      fs::remove_all(mDir);
    } else {
      std::cerr << "ipmi_sim's folder kept: " << mDir << "\n";
    }
  }

  // Connects to the VM interface, retrying while ipmi_sim starts up; false when it exited or
  // never listened. ipmi_sim serves one connection at a time: right after a reconnection the
  // kernel may accept the new one before ipmi_sim has seen the old one close, and ipmi_sim
  // then drops it. So a connection counts only once Get Device ID, which ipmi_sim answers
  // itself (our module records nothing of it), has come back over it.
  bool ConnectVm(std::chrono::milliseconds Limit = std::chrono::seconds(10)) {
    Disconnect();
    auto Until = Clock::now() + Limit;
    while (Clock::now() < Until) {
      if (Exited()) {
        return false;
      }
      mFd = Connect(mVmPort);
      if (mFd >= 0 && Call(NET_FN_APP, CMD_GET_DEVICE_ID, {}).has_value()) {
        return true;
      }
      Disconnect();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void Disconnect() {
    if (mFd >= 0) {
      close(mFd);
      mFd = -1;
    }
    mDecoder = Decoder{};
  }

  // One request over the link, as QEMU sends it; the response, or nothing within the limit.
  std::optional<Response> Call(uint8_t NetFn, uint8_t Cmd, const Bytes &Data) {
    Request Req;
    Req.seq = mSeq++;
    Req.netFn = NetFn;
    Req.cmd = Cmd;
    Req.data = Data;
    Bytes Wire = EncodeRequest(Req);
    // MSG_NOSIGNAL: a link ipmi_sim has just dropped is an answer (none), not a SIGPIPE.
    if (send(mFd, Wire.data(), Wire.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(Wire.size())) {
      return std::nullopt;
    }
    auto Until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < Until) {
      pollfd P{mFd, POLLIN, 0};
      if (poll(&P, 1, 100) <= 0) {
        continue;
      }
      uint8_t Buffer[512];
      ssize_t Got = read(mFd, Buffer, sizeof(Buffer));
      if (Got <= 0) {
        return std::nullopt;
      }
      for (const Frame &F : mDecoder.Feed(Buffer, static_cast<size_t>(Got))) {
        if (F.kind != Frame::Kind::Message) {
          continue;
        }
        std::optional<Response> Rsp = ParseResponse(F.bytes);
        if (Rsp && Rsp->seq == Req.seq) {
          return Rsp;
        }
      }
    }
    return std::nullopt;
  }

  bool Exited() {
    if (!mExited && mPid > 0) {
      int Status = 0;
      if (waitpid(mPid, &Status, WNOHANG) == mPid) {
        mExited = true;
        mStatus = Status;
      }
    }
    return mExited || mPid <= 0;
  }

  // Waits for ipmi_sim to exit on its own; its exit status (-1: still running).
  int WaitExit(std::chrono::milliseconds Limit) {
    auto Until = Clock::now() + Limit;
    while (Clock::now() < Until && !Exited()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return mExited ? mStatus : -1;
  }

  fs::path Log() const { return mDir / "ipmi_sim.log"; }
  fs::path Record() const { return mDir / "record.jsonl"; }
  int VmPort() const { return mVmPort; }
  int LanPort() const { return mLanPort; }

  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> Out;
    std::istringstream Lines(ReadFile(Record()));
    for (std::string Line; std::getline(Lines, Line);) {
      Out.push_back(nlohmann::json::parse(Line));
    }
    return Out;
  }

 private:
  static inline int sCount = 0;
  fs::path mDir;
  int mVmPort = 0;
  int mLanPort = 0;
  int mStdin = -1;
  pid_t mPid = -1;
  bool mExited = false;
  int mStatus = 0;
  int mFd = -1;
  uint8_t mSeq = 1;
  Decoder mDecoder;
};

std::string Explain(const IpmiSim &Sim) { return "ipmi_sim log:\n" + ReadFile(Sim.Log()); }

// One ipmi_sim for the suite: starting it takes a while, and each case below leaves the GUID
// in a known state.
class IpmiSimModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sSim = new IpmiSim("record=@RECORD@ guid=a0a1aa030405060708090a0b0c0d0e0f");
  }
  static void TearDownTestSuite() {
    delete sSim;
    sSim = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(sSim->ConnectVm()) << Explain(*sSim); }

  static Bytes Guid() {
    std::optional<Response> Rsp = sSim->Call(NET_FN_APP, CMD_GET_SYSTEM_GUID, {});
    EXPECT_TRUE(Rsp.has_value());
    EXPECT_EQ(Rsp->completionCode, 0x00);
    return Rsp ? Rsp->data : Bytes{};
  }
  static void Store(const Bytes &Guid) {
    std::optional<Response> Rsp = sSim->Call(NET_FN_OEM, CMD_SET_SYSTEM_GUID, Guid);
    ASSERT_TRUE(Rsp.has_value());
    ASSERT_EQ(Rsp->completionCode, 0x00);
  }

  static inline IpmiSim *sSim = nullptr;
};

// The GUID reads as the option gave it until something is stored; the initial bytes hold each
// of the link's special bytes (A0, A1, AA), which must cross escaped both ways.
TEST_F(IpmiSimModule, GetSystemGuidAnswersTheStoredBytesOnTheSystemInterface) {
  IpmiSim Fresh("guid=a0a1aa030405060708090a0b0c0d0e0f");
  ASSERT_TRUE(Fresh.ConnectVm()) << Explain(Fresh);
  std::optional<Response> Before = Fresh.Call(NET_FN_APP, CMD_GET_SYSTEM_GUID, {});
  ASSERT_TRUE(Before.has_value()) << Explain(Fresh);
  EXPECT_EQ(Before->netFn, NET_FN_APP | 1);
  EXPECT_EQ(Before->cmd, CMD_GET_SYSTEM_GUID);
  EXPECT_EQ(Before->completionCode, 0x00);
  EXPECT_EQ(Before->data, INITIAL_GUID);

  std::optional<Response> Set = Fresh.Call(NET_FN_OEM, CMD_SET_SYSTEM_GUID, HOB_GUID);
  ASSERT_TRUE(Set.has_value());
  EXPECT_EQ(Set->netFn, NET_FN_OEM | 1);
  EXPECT_EQ(Set->completionCode, 0x00);
  EXPECT_TRUE(Set->data.empty());
  std::optional<Response> After = Fresh.Call(NET_FN_APP, CMD_GET_SYSTEM_GUID, {});
  ASSERT_TRUE(After.has_value());
  EXPECT_EQ(After->data, HOB_GUID);
  std::optional<Response> Back = Fresh.Call(NET_FN_OEM, CMD_READ_SYSTEM_GUID, {});
  ASSERT_TRUE(Back.has_value());
  EXPECT_EQ(Back->data, HOB_GUID);
}

// Only exactly 16 bytes are a GUID; every other length is refused with 0xC7 and changes nothing.
TEST_F(IpmiSimModule, SetSystemGuidRefusesEveryOtherLength) {
  Store(HOB_GUID);
  for (size_t Size : {0, 1, 15, 17, 32}) {
    SCOPED_TRACE("data bytes: " + std::to_string(Size));
    Bytes Data(Size, 0x5A);
    std::optional<Response> Rsp = sSim->Call(NET_FN_OEM, CMD_SET_SYSTEM_GUID, Data);
    ASSERT_TRUE(Rsp.has_value()) << Explain(*sSim);
    EXPECT_EQ(Rsp->completionCode, 0xC7);
    EXPECT_EQ(Guid(), HOB_GUID);
  }
}

// QEMU reconnects after a restart of the guest's machine: the GUID stored before is still held.
TEST_F(IpmiSimModule, TheGuidOutlivesAReconnection) {
  Store(HOB_GUID);
  ASSERT_TRUE(sSim->ConnectVm()) << Explain(*sSim);
  EXPECT_EQ(Guid(), HOB_GUID);
}

// The harness's invalid-command fault makes the next OEM request get ipmi_sim's own answer for
// a command it does not have (0xC1), once; the GUID stays. The faults ipmi_sim cannot serve
// (busy, another code, no answer) are refused, so that a scenario needing them fails loudly here.
TEST_F(IpmiSimModule, TheInvalidCommandFaultHoldsForOneRequest) {
  Store(INITIAL_GUID);
  std::optional<Response> Arm =
      sSim->Call(NET_FN_HARNESS, CMD_ARM_FAULT, {0x01, 0xC1, NET_FN_OEM, CMD_SET_SYSTEM_GUID});
  ASSERT_TRUE(Arm.has_value());
  ASSERT_EQ(Arm->completionCode, 0x00);
  std::optional<Response> Refused = sSim->Call(NET_FN_OEM, CMD_SET_SYSTEM_GUID, HOB_GUID);
  ASSERT_TRUE(Refused.has_value());
  EXPECT_EQ(Refused->completionCode, 0xC1);
  EXPECT_EQ(Guid(), INITIAL_GUID);
  Store(HOB_GUID);
  EXPECT_EQ(Guid(), HOB_GUID);

  struct Case {
    const char *what;
    Bytes arm;
    uint8_t want;
  } const CASES[] = {
      {"busy", {0x02, 0xC0, NET_FN_OEM, CMD_SET_SYSTEM_GUID}, 0xCC},
      {"a chosen completion code", {0x01, 0xD5, NET_FN_OEM, CMD_SET_SYSTEM_GUID}, 0xCC},
      {"no answer", {0x03, 0x00, NET_FN_OEM, CMD_SET_SYSTEM_GUID}, 0xCC},
      {"too short", {0x01, 0xC1, NET_FN_OEM}, 0xC7},
  };
  for (const Case &C : CASES) {
    SCOPED_TRACE(C.what);
    std::optional<Response> Rsp = sSim->Call(NET_FN_HARNESS, CMD_ARM_FAULT, C.arm);
    ASSERT_TRUE(Rsp.has_value());
    EXPECT_EQ(Rsp->completionCode, C.want);
    std::optional<Response> Next = sSim->Call(NET_FN_OEM, CMD_SET_SYSTEM_GUID, HOB_GUID);
    ASSERT_TRUE(Next.has_value());
    EXPECT_EQ(Next->completionCode, 0x00);
  }
}

// Each exchange is recorded under the label the harness gave before it, with what came and
// what went, so that the runner can find the driver's one request by its scenario's name.
TEST_F(IpmiSimModule, RecordsEachExchangeUnderTheLastLabel) {
  const std::string Label = "kcs-guid-to-bmc";
  std::optional<Response> Named =
      sSim->Call(NET_FN_HARNESS, CMD_LABEL, Bytes(Label.begin(), Label.end()));
  ASSERT_TRUE(Named.has_value());
  ASSERT_EQ(Named->completionCode, 0x00);
  Store(HOB_GUID);
  sSim->Call(NET_FN_OEM, CMD_SET_SYSTEM_GUID, {0x01, 0x02});
  sSim->Call(NET_FN_HARNESS, CMD_LABEL, {'x', 0x01, '"'});
  Guid();

  std::vector<nlohmann::json> Mine;
  std::vector<nlohmann::json> Odd;
  for (const nlohmann::json &R : sSim->Records()) {
    (R["label"] == Label ? Mine : Odd).push_back(R);
  }
  ASSERT_GE(Mine.size(), 3u) << ReadFile(sSim->Record());
  const nlohmann::json &Set = Mine[1];
  EXPECT_EQ(Set["netfn"], NET_FN_OEM);
  EXPECT_EQ(Set["cmd"], CMD_SET_SYSTEM_GUID);
  EXPECT_EQ(Set["data"], "78 56 34 12 34 12 78 56 90 ab cd ef 01 23 45 67");
  EXPECT_EQ(Set["completion_code"], 0);
  EXPECT_EQ(Mine[2]["completion_code"], 0xC7);
  // A label that is not plain text still gives valid JSON, and the record holds its bytes.
  ASSERT_FALSE(Odd.empty());
  EXPECT_EQ(Odd.back()["label"], std::string("x\x01\"", 3));
  EXPECT_EQ(Odd.back()["response_data"], "78 56 34 12 34 12 78 56 90 ab cd ef 01 23 45 67");
}

// Once the boot is over, what each scenario left can still be read by its label, although
// later scenarios wrote over the GUID: the GUID held when the label last ended.
TEST_F(IpmiSimModule, ReadsBackWhatEachLabelLeft) {
  auto Label = [](const std::string &Name) {
    std::optional<Response> Rsp =
        sSim->Call(NET_FN_HARNESS, CMD_LABEL, Bytes(Name.begin(), Name.end()));
    ASSERT_TRUE(Rsp.has_value());
    ASSERT_EQ(Rsp->completionCode, 0x00);
  };
  auto ReadBack = [](const std::string &Name) {
    return sSim->Call(NET_FN_OEM, CMD_READ_SYSTEM_GUID, Bytes(Name.begin(), Name.end()));
  };
  Label("first");
  Store(HOB_GUID);
  Label("second");
  Store(INITIAL_GUID);
  Label("third");  // ends "second"; "third" itself never ends
  Store(HOB_GUID);

  struct Case {
    const char *label;
    uint8_t code;
    Bytes guid;
  } const CASES[] = {
      {"first", 0x00, HOB_GUID},
      {"second", 0x00, INITIAL_GUID},
      {"third", 0xCB, {}},
      {"never-given", 0xCB, {}},
  };
  for (const Case &C : CASES) {
    SCOPED_TRACE(C.label);
    std::optional<Response> Rsp = ReadBack(C.label);
    ASSERT_TRUE(Rsp.has_value()) << Explain(*sSim);
    EXPECT_EQ(Rsp->completionCode, C.code);
    EXPECT_EQ(Rsp->data, C.guid);
  }
  // A label given again: the latest time it ended counts.
  Label("first");
  Store(INITIAL_GUID);
  Label("");
  std::optional<Response> Again = ReadBack("first");
  ASSERT_TRUE(Again.has_value());
  EXPECT_EQ(Again->data, INITIAL_GUID);
}

Bytes Text(const std::string &Value) { return Bytes(Value.begin(), Value.end()); }

// A label is at most 64 bytes: a longer one is refused with 0xC8 (request data field length
// limit exceeded) and the label in force stays, so that what follows is recorded under it and
// a read-back by the full text of a long label answers 0xC8 too, rather than 0xCB for a label
// that would have been stored cut.
TEST_F(IpmiSimModule, RefusesALabelLongerThanSixtyFourBytes) {
  const std::string AT_LIMIT(64, 'a');
  struct Case {
    std::string label;
    uint8_t code;
  } const CASES[] = {
      {AT_LIMIT, 0x00},
      {std::string(65, 'b'), 0xC8},
      {AT_LIMIT + "c", 0xC8},  // would have been stored as AT_LIMIT
      {std::string(200, 'd'), 0xC8},
  };
  for (const Case &C : CASES) {
    SCOPED_TRACE(std::to_string(C.label.size()) + " bytes");
    std::optional<Response> Rsp = sSim->Call(NET_FN_HARNESS, CMD_LABEL, Text(C.label));
    ASSERT_TRUE(Rsp.has_value()) << Explain(*sSim);
    EXPECT_EQ(Rsp->completionCode, C.code);
  }
  Store(HOB_GUID);
  std::optional<Response> Ended = sSim->Call(NET_FN_HARNESS, CMD_LABEL, Text("after-long"));
  ASSERT_TRUE(Ended.has_value());

  std::optional<Response> Back = sSim->Call(NET_FN_OEM, CMD_READ_SYSTEM_GUID, Text(AT_LIMIT));
  ASSERT_TRUE(Back.has_value());
  EXPECT_EQ(Back->completionCode, 0x00);
  EXPECT_EQ(Back->data, HOB_GUID);
  std::optional<Response> TooLong =
      sSim->Call(NET_FN_OEM, CMD_READ_SYSTEM_GUID, Text(AT_LIMIT + "c"));
  ASSERT_TRUE(TooLong.has_value());
  EXPECT_EQ(TooLong->completionCode, 0xC8);
  EXPECT_TRUE(TooLong->data.empty());
  // The Set System GUID above was recorded under the 64-byte label, not a refused one.
  size_t Under = 0;
  for (const nlohmann::json &R : sSim->Records()) {
    if (R["cmd"] == CMD_SET_SYSTEM_GUID && R["data"] ==
                                               "78 56 34 12 34 12 78 56 90 ab cd ef 01 23 "
                                               "45 67") {
      Under += R["label"] == AT_LIMIT ? 1 : 0;
    }
    EXPECT_LE(R["label"].get<std::string>().size(), 64u);
  }
  EXPECT_GE(Under, 1u);
}

// What the guest can make the module keep is bounded: 16 armed faults and 256 ended labels,
// each further one refused with 0xC4 (out of space) and nothing else changed.
TEST(IpmiSimModuleBounds, RefusesTheSeventeenthFaultAndTheTwoHundredFiftySeventhLabel) {
  IpmiSim Sim("guid=a0a1aa030405060708090a0b0c0d0e0f");
  ASSERT_TRUE(Sim.ConnectVm()) << Explain(Sim);
  const Bytes ARM = {0x01, 0xC1, NET_FN_APP, CMD_GET_SYSTEM_GUID};
  for (int Index = 0; Index < 16; ++Index) {
    std::optional<Response> Rsp = Sim.Call(NET_FN_HARNESS, CMD_ARM_FAULT, ARM);
    ASSERT_TRUE(Rsp.has_value());
    ASSERT_EQ(Rsp->completionCode, 0x00) << "fault " << Index;
  }
  std::optional<Response> Full = Sim.Call(NET_FN_HARNESS, CMD_ARM_FAULT, ARM);
  ASSERT_TRUE(Full.has_value());
  EXPECT_EQ(Full->completionCode, 0xC4);
  ASSERT_EQ(Sim.Call(NET_FN_HARNESS, CMD_CLEAR_FAULTS, {})->completionCode, 0x00);
  EXPECT_EQ(Sim.Call(NET_FN_APP, CMD_GET_SYSTEM_GUID, {})->completionCode, 0x00);

  // Label N ends when label N+1 comes: 256 ended labels are taken, the 257th is not.
  for (int Index = 0; Index <= 256; ++Index) {
    std::optional<Response> Rsp =
        Sim.Call(NET_FN_HARNESS, CMD_LABEL, Text("scenario-" + std::to_string(Index)));
    ASSERT_TRUE(Rsp.has_value());
    ASSERT_EQ(Rsp->completionCode, 0x00) << "label " << Index;
  }
  std::optional<Response> NoRoom = Sim.Call(NET_FN_HARNESS, CMD_LABEL, Text("one-too-many"));
  ASSERT_TRUE(NoRoom.has_value());
  EXPECT_EQ(NoRoom->completionCode, 0xC4);
  // The refused label changed nothing: the ended ones still read back, the one in force never
  // ended.
  for (const char *Label : {"scenario-0", "scenario-255"}) {
    std::optional<Response> Back = Sim.Call(NET_FN_OEM, CMD_READ_SYSTEM_GUID, Text(Label));
    ASSERT_TRUE(Back.has_value());
    EXPECT_EQ(Back->completionCode, 0x00) << Label;
    EXPECT_EQ(Back->data, INITIAL_GUID) << Label;
  }
  for (const char *Label : {"scenario-256", "one-too-many"}) {
    EXPECT_EQ(Sim.Call(NET_FN_OEM, CMD_READ_SYSTEM_GUID, Text(Label))->completionCode, 0xCB)
        << Label;
  }
}

// The record stops at its limit: every line before is whole, one last line says it is full,
// ipmi_sim's log says so once, and the BMC goes on answering.
TEST(IpmiSimModuleRecord, StopsRecordingAtItsLimitAndSaysSoOnce) {
  // The limit holds for the whole file, what it held before the start included.
  const std::string EARLIER = "{\"earlier\": \"" + std::string(2000, 'e') + "\"}\n";
  for (const std::string &Earlier : {std::string(), EARLIER}) {
    SCOPED_TRACE(std::to_string(Earlier.size()) + " bytes before");
    IpmiSim Sim("record=@RECORD@ record-limit=4096 guid=a0a1aa030405060708090a0b0c0d0e0f", Earlier);
    ASSERT_TRUE(Sim.ConnectVm()) << Explain(Sim);
    for (int Index = 0; Index < 60; ++Index) {
      std::optional<Response> Rsp = Sim.Call(NET_FN_APP, CMD_GET_SYSTEM_GUID, {});
      ASSERT_TRUE(Rsp.has_value()) << "request " << Index;
      ASSERT_EQ(Rsp->completionCode, 0x00);
    }
    std::string Record = ReadFile(Sim.Record());
    EXPECT_EQ(Record.rfind(Earlier, 0), 0u);
    EXPECT_LE(Record.size(), 4096u);
    EXPECT_GT(Record.size(), 3000u);
    std::vector<nlohmann::json> Lines = Sim.Records();  // each line parses
    ASSERT_GE(Lines.size(), 2u);
    size_t Full = 0;
    for (const nlohmann::json &R : Lines) Full += R.value("record_full", false) ? 1 : 0;
    EXPECT_EQ(Full, 1u);
    EXPECT_TRUE(Lines.back().value("record_full", false)) << Lines.back().dump();
    EXPECT_EQ(Lines.back()["netfn"], NET_FN_HARNESS);  // skipped as a harness line by runners
    EXPECT_NE(Lines.back()["note"].get<std::string>().find("4096"), std::string::npos);
    std::string Log = ReadFile(Sim.Log());
    size_t Said = 0;
    for (size_t At = Log.find("record full"); At != std::string::npos;
         At = Log.find("record full", At + 1)) {
      Said++;
    }
    EXPECT_EQ(Said, 1u) << Explain(Sim);
  }
}

// The output of ipmitool raw over an RMCP+ session as the runners open one; its completion
// code is in "rsp=0x..": 0x00 when it succeeded.
int LanRaw(const IpmiSim &Sim, const std::vector<std::string> &Bytes_) {
  std::vector<std::string> Args = {IPMITOOL_PATH, "-I",      "lanplus",
                                   "-C",          "3",       "-H",
                                   "127.0.0.1",   "-p",      std::to_string(Sim.LanPort()),
                                   "-U",          "quorvel", "-P",
                                   "quorvel",     "raw"};
  Args.insert(Args.end(), Bytes_.begin(), Bytes_.end());
  std::string Command;
  for (const std::string &Arg : Args) Command += "'" + Arg + "' ";
  FILE *Out = popen((Command + "2>&1 </dev/null").c_str(), "r");
  if (Out == nullptr) return -1;
  std::string Text;
  char Buffer[256];
  while (fgets(Buffer, sizeof(Buffer), Out) != nullptr) Text += Buffer;
  int Status = pclose(Out);
  if (WIFEXITED(Status) && WEXITSTATUS(Status) == 0) return 0;
  size_t At = Text.find("rsp=0x");
  return At == std::string::npos
             ? -1
             : static_cast<int>(std::strtol(Text.c_str() + At + 6, nullptr, 16));
}

// The harness's commands are the guest's: an administrator LAN session gets 0xD5 for each of
// them and changes nothing, so it cannot arm a fault for the host's next request nor relabel
// what the host sends. The read-back the runners use stays open to it.
TEST(IpmiSimModuleLan, ALanSessionCannotArmAFaultNorRelabel) {
  if (std::string(IPMITOOL_PATH).find("NOTFOUND") != std::string::npos) {
    GTEST_SKIP() << "ipmitool is not installed";
  }
  IpmiSim Sim("record=@RECORD@ guid=a0a1aa030405060708090a0b0c0d0e0f");
  ASSERT_TRUE(Sim.ConnectVm()) << Explain(Sim);
  ASSERT_EQ(Sim.Call(NET_FN_HARNESS, CMD_LABEL, Text("host"))->completionCode, 0x00);
  struct Case {
    const char *what;
    std::vector<std::string> raw;
    int code;
  } const CASES[] = {
      {"arm a fault for Set System GUID", {"0x3e", "0x01", "0x01", "0xc1", "0x30", "0x41"}, 0xD5},
      {"label", {"0x3e", "0x02", "0x6c", "0x61", "0x6e"}, 0xD5},
      {"clear faults", {"0x3e", "0x03"}, 0xD5},
      // Not one of ours: ipmi_sim's own answer for a command it does not have.
      {"a harness command there is not", {"0x3e", "0x09"}, 0xC1},
  };
  for (const Case &C : CASES) {
    SCOPED_TRACE(C.what);
    EXPECT_EQ(LanRaw(Sim, C.raw), C.code) << Explain(Sim);
  }
  EXPECT_EQ(LanRaw(Sim, {"0x30", "0x42"}), 0);
  // The host's next Set System GUID is served, under the host's label.
  std::optional<Response> Set = Sim.Call(NET_FN_OEM, CMD_SET_SYSTEM_GUID, HOB_GUID);
  ASSERT_TRUE(Set.has_value());
  EXPECT_EQ(Set->completionCode, 0x00);
  std::vector<nlohmann::json> Records = Sim.Records();
  ASSERT_FALSE(Records.empty());
  EXPECT_EQ(Records.back()["cmd"], CMD_SET_SYSTEM_GUID);
  EXPECT_EQ(Records.back()["label"], "host");
  EXPECT_EQ(Records.back()["channel"], 15);
}

// A bad options string stops ipmi_sim at start-up with the reason in its log, rather than a
// BMC that quietly answers without our commands.
TEST(IpmiSimModuleOptions, ABadOptionStopsTheSimulatorWithTheReason) {
  struct Case {
    const char *options;
    const char *reason;
  } const CASES[] = {
      {"colour=blue", "unknown option 'colour=blue'"},
      {"guid=0011", "guid= needs 32 hex digits"},
      {"guid=zz112233445566778899aabbccddeeff", "guid= needs 32 hex digits"},
      {"record=/nonexistent-folder/record.jsonl",
       "cannot open record='/nonexistent-folder/record.jsonl'"},
      // The record is a regular file or a new one, never a device node or a folder.
      {"record=/dev/null", "record='/dev/null': not a regular file"},
      {"record=/tmp", "cannot open record='/tmp'"},
      // Its limit: decimal bytes from 4096 to 1 GiB.
      {"record=@RECORD@ record-limit=4095", "record-limit= '4095': expected bytes"},
      {"record=@RECORD@ record-limit=0", "record-limit= '0'"},
      {"record=@RECORD@ record-limit=04096", "record-limit= '04096'"},
      {"record=@RECORD@ record-limit=4k", "record-limit= '4k'"},
      {"record=@RECORD@ record-limit=", "record-limit= ''"},
      {"record=@RECORD@ record-limit=1073741825", "from 4096 to 1073741824"},
      {"record=@RECORD@ record-limit=99999999999999999999999", "record-limit= '9999"},
      {"guid=\x1b[31m", "guid= needs 32 hex digits, got '\\x1b[31m'"},
  };
  for (const Case &C : CASES) {
    SCOPED_TRACE(C.options);
    IpmiSim Sim(C.options);
    int Status = Sim.WaitExit(std::chrono::seconds(10));
    ASSERT_NE(Status, -1) << "ipmi_sim kept running\n" << Explain(Sim);
    EXPECT_FALSE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
    EXPECT_NE(ReadFile(Sim.Log()).find(C.reason), std::string::npos) << Explain(Sim);
  }
}

}  // namespace
