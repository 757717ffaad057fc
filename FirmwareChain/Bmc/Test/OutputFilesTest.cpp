// The simulator's outputs: which paths it refuses to write and with which words, and what a
// replaced or failed state file leaves in its folder.
#include "FirmwareChain/Bmc/OutputFiles.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace bmc;
namespace fs = std::filesystem;

std::string ReadFile(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

std::set<std::string> Names(const fs::path &Folder) {
  std::set<std::string> Out;
  for (const fs::directory_entry &Entry : fs::directory_iterator(Folder)) {
    Out.insert(Entry.path().filename().string());
  }
  return Out;
}

class Outputs : public ::testing::Test {
 protected:
  void SetUp() override {
    char Template[] = "/tmp/bmc-outputs-test-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    mFolder = Template;
    std::ofstream(mFolder / "old.json") << "old";
    fs::create_directory(mFolder / "sub");
    fs::create_symlink(mFolder / "old.json", mFolder / "link-to-file");
    fs::create_symlink("/dev/null", mFolder / "link-to-null");
    fs::create_symlink(mFolder / "nowhere", mFolder / "dangling");
    fs::create_directory_symlink(mFolder / "sub", mFolder / "sub-link");
    fs::create_hard_link(mFolder / "old.json", mFolder / "hard-link");
    ASSERT_EQ(mkfifo((mFolder / "fifo").c_str(), 0600), 0);
    mListen = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    std::strcpy(Address.sun_path, (mFolder / "bmc.sock").c_str());
    ASSERT_EQ(bind(mListen, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)), 0);
    // A character device of our own where we may make one (as root: a second null device), so
    // that a fault here cannot replace the machine's /dev/null.
    mDevice = mFolder / "null-device";
    if (mknod(mDevice.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) mDevice = "/dev/null";
  }
  void TearDown() override {
    close(mListen);
    fs::remove_all(mFolder);
  }
  std::string At(const std::string &Name) const { return (mFolder / Name).string(); }

  fs::path mFolder;
  fs::path mDevice;
  int mListen = -1;
};

// Each path below is refused before anything is written, in one line that names the option,
// the path and what it expected; the files already there stay as they were.
TEST_F(Outputs, RefusesEveryPathThatIsNotARegularFileOrANewPathOfItsOwn) {
  struct CASE {
    std::vector<NamedPath> paths;
    std::vector<std::string> words;
  };
  const std::string Socket = At("bmc.sock");
  const CASE CASES[] = {
      {{{"--state", mDevice.string()}}, {"--state", "a character device", "regular file"}},
      {{{"--log", "/dev/null"}}, {"--log '/dev/null'", "a character device"}},
      {{{"--state", At("sub")}}, {"--state", "is a folder", "regular file"}},
      {{{"--state", At("sub") + "/"}}, {"--state", "names a folder"}},
      {{{"--state", At("sub") + "/."}}, {"names a folder"}},
      {{{"--capture", At("fifo")}}, {"--capture", "a FIFO"}},
      {{{"--log", Socket}}, {"--log", "a socket"}},
      {{{"--state", At("link-to-file")}}, {"--state", "a symbolic link"}},
      {{{"--state", At("link-to-null")}}, {"a symbolic link"}},
      {{{"--state", At("dangling")}}, {"a symbolic link"}},
      {{{"--state", At("missing/state.json")}}, {"--state", "its folder", "does not exist"}},
      {{{"--state", At("old.json/state.json")}}, {"--state", "old.json/state.json"}},
      // The same file twice: by path, by another spelling of it, and by a hard link.
      {{{"--log", At("new.txt")}, {"--state", At("new.txt")}},
       {"--state", "the same file as --log", "of its own"}},
      {{{"--log", At("new.txt")}, {"--capture", At("sub/../new.txt")}},
       {"--capture", "the same file as --log"}},
      {{{"--log", At("sub/new.txt")}, {"--capture", At("sub-link/new.txt")}},
       {"--capture", "the same file as --log"}},
      {{{"--log", At("old.json")}, {"--state", At("hard-link")}},
       {"--state", "the same file as --log"}},
      {{{"--log", At("old.json")}, {"--capture", At("./old.json")}},
       {"--capture", "the same file as --log"}},
      {{{"--socket", At("later.sock"), false}, {"--log", At("later.sock")}},
       {"--log", "the same file as --socket", "which it reads"}},
      // The path in the message is escaped and shortened.
      {{{"--state", At("missing/a\nb\x1b[31m")}}, {"a\\x0ab\\x1b[31m"}},
      {{{"--state", At("missing/") + std::string(5000, 'x')}}, {"--state", "..."}},
  };
  for (const CASE &Case : CASES) {
    std::string Name = Case.paths.back().option + " " + Case.paths.back().path.substr(0, 80);
    std::string Error = CheckOutputs(Case.paths);
    ASSERT_FALSE(Error.empty()) << Name;
    for (const std::string &Word : Case.words) {
      EXPECT_NE(Error.find(Word), std::string::npos)
          << Name << ": '" << Error << "' lacks " << Word;
    }
    EXPECT_EQ(Error.find('\n'), std::string::npos) << Error;
    EXPECT_LT(Error.size(), 400u) << Error;
  }
  EXPECT_EQ(ReadFile(mFolder / "old.json"), "old");
  struct stat Info {};
  ASSERT_EQ(stat(mDevice.c_str(), &Info), 0);
  EXPECT_TRUE(S_ISCHR(Info.st_mode));
}

TEST_F(Outputs, TakesRegularFilesAndNewPathsEachOfItsOwn) {
  const std::vector<NamedPath> CASES[] = {
      {{"--state", At("old.json")}},
      {{"--state", At("new.json")}},
      {{"--socket", At("bmc.sock"), false},
       {"--log", At("bmc.log")},
       {"--capture", At("sub/bmc-wire.txt")},
       {"--state", At("bmc-state.json")}},
      {{"--log", ""}, {"--state", ""}},  // not given
  };
  for (const std::vector<NamedPath> &Paths : CASES) {
    EXPECT_EQ(CheckOutputs(Paths), "") << Paths.back().path;
  }
}

// A replacement leaves the new text and nothing else: no temporary, and a file that happens to
// have the temporary's old name (PATH.tmp, here a link to another file) is neither followed nor
// replaced.
TEST_F(Outputs, ReplacesTheFileThroughATemporaryOfItsOwn) {
  std::ofstream(mFolder / "other.txt") << "other";
  fs::create_symlink(mFolder / "other.txt", mFolder / "old.json.tmp");
  std::set<std::string> Before = Names(mFolder);
  ASSERT_EQ(ReplaceFile(At("old.json"), "new"), "");
  EXPECT_EQ(ReadFile(mFolder / "old.json"), "new");
  EXPECT_EQ(ReadFile(mFolder / "other.txt"), "other");
  EXPECT_EQ(Names(mFolder), Before);
  ASSERT_EQ(ReplaceFile(At("fresh.json"), "fresh"), "");
  EXPECT_EQ(ReadFile(mFolder / "fresh.json"), "fresh");
}

// A write that fails (here the file size limit, as a full disk would) or a path that has become
// something else leaves the old file as it was and no temporary behind.
TEST_F(Outputs, AFailedReplacementLeavesTheOldFileAndNoTemporary) {
  std::set<std::string> Before = Names(mFolder);
  rlimit Old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &Old), 0);
  rlimit Small = Old;
  Small.rlim_cur = 16;
  void (*OldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Small), 0);
  std::string Failed = ReplaceFile(At("old.json"), std::string(4096, 'n'));
  setrlimit(RLIMIT_FSIZE, &Old);
  signal(SIGXFSZ, OldHandler);
  EXPECT_NE(Failed, "");
  EXPECT_EQ(ReadFile(mFolder / "old.json"), "old");
  EXPECT_EQ(Names(mFolder), Before);

  // The state path replaced by a FIFO and by a folder while running: left alone.
  for (const char *Name : {"fifo", "sub"}) {
    std::string Why = ReplaceFile(At(Name), "new");
    EXPECT_NE(Why, "") << Name;
    EXPECT_EQ(Names(mFolder), Before) << Name;
  }
  struct stat Info {};
  ASSERT_EQ(lstat((mFolder / "fifo").c_str(), &Info), 0);
  EXPECT_TRUE(S_ISFIFO(Info.st_mode));
  EXPECT_TRUE(fs::is_directory(mFolder / "sub"));
}

// An output opened from the start is emptied, and one that is no regular file by the time it
// is opened (a link or a FIFO put there after the check) is refused, not followed or waited on.
TEST_F(Outputs, OpensOnlyARegularFileAndEmptiesIt) {
  std::string Error;
  int Fd = OpenOutput(At("old.json"), &Error);
  ASSERT_GE(Fd, 0) << Error;
  close(Fd);
  EXPECT_EQ(ReadFile(mFolder / "old.json"), "");
  for (const char *Name : {"link-to-null", "link-to-file", "fifo", "sub"}) {
    EXPECT_LT(OpenOutput(At(Name), &Error), 0) << Name;
  }
  EXPECT_TRUE(fs::is_symlink(mFolder / "link-to-null"));
}

}  // namespace
