#include "FirmwareChain/Bmc/OutputFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "FirmwareChain/Bmc/TextEscape.h"

namespace bmc {

namespace fs = std::filesystem;

namespace {

// A path in a message: escaped, and shortened so that the message stays one readable line.
std::string Quoted(const std::string &Path) { return "'" + ShortLogText(Path, 60) + "'"; }

// What a path names, for telling whether two paths are the same file.
struct Identity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string normal;  // absolute, symbolic links of the existing part resolved, . and .. gone
};

Identity Identify(const std::string &Path, bool Follow) {
  Identity Id;
  struct stat Info {};
  if ((Follow ? stat(Path.c_str(), &Info) : lstat(Path.c_str(), &Info)) == 0) {
    Id.exists = true;
    Id.device = Info.st_dev;
    Id.inode = Info.st_ino;
  }
  std::error_code Error;
  fs::path Normal = fs::weakly_canonical(fs::absolute(Path, Error), Error);
  Id.normal = Error ? fs::absolute(Path).lexically_normal().string() : Normal.string();
  return Id;
}

bool SameFile(const Identity &A, const Identity &B) {
  if (A.exists && B.exists) return A.device == B.device && A.inode == B.inode;
  return A.normal == B.normal;
}

const char *KindOf(mode_t Mode) {
  if (S_ISLNK(Mode)) return "a symbolic link";
  if (S_ISDIR(Mode)) return "a folder";
  if (S_ISCHR(Mode)) return "a character device";
  if (S_ISBLK(Mode)) return "a block device";
  if (S_ISFIFO(Mode)) return "a FIFO";
  if (S_ISSOCK(Mode)) return "a socket";
  return "not a regular file";
}

constexpr const char *EXPECTED = "expected a regular file or a new path in an existing folder";

// Why the output at Path may not be written, or nothing.
std::optional<std::string> Unwritable(const std::string &Path) {
  fs::path P(Path);
  std::string Name = P.filename().string();
  if (Name.empty() || Name == "." || Name == "..") return "names a folder";
  struct stat Info {};
  if (lstat(Path.c_str(), &Info) == 0) {
    if (S_ISREG(Info.st_mode)) return std::nullopt;
    return std::string("is ") + KindOf(Info.st_mode);
  }
  if (errno != ENOENT) return std::string(std::strerror(errno));
  fs::path Folder = P.parent_path().empty() ? fs::path(".") : P.parent_path();
  struct stat FolderInfo {};
  if (stat(Folder.c_str(), &FolderInfo) != 0 || !S_ISDIR(FolderInfo.st_mode)) {
    return "its folder " + Quoted(Folder.string()) + " does not exist";
  }
  return std::nullopt;
}

}  // namespace

std::string CheckOutputs(const std::vector<NamedPath> &Paths) {
  std::vector<std::pair<const NamedPath *, Identity>> Seen;
  for (const NamedPath &Named : Paths) {
    if (Named.path.empty()) continue;
    if (Named.output) {
      if (std::optional<std::string> Why = Unwritable(Named.path)) {
        return Named.option + " " + Quoted(Named.path) + ": " + *Why + "; " + EXPECTED;
      }
    }
    Identity Id = Identify(Named.path, !Named.output);
    for (const auto &[Other, OtherId] : Seen) {
      if ((Named.output || Other->output) && SameFile(Id, OtherId)) {
        return Named.option + " " + Quoted(Named.path) + ": the same file as " + Other->option +
               (Other->output ? "; expected a file of its own for each output"
                              : ", which it reads; expected a file of its own for each output");
      }
    }
    Seen.emplace_back(&Named, Id);
  }
  return "";
}

int OpenOutput(const std::string &Path, std::string *Error) {
  // O_NONBLOCK: a FIFO put there since the check must not hold the open; O_NOFOLLOW: a symbolic
  // link put there is refused, not followed.
  int Fd =
      open(Path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (Fd < 0) {
    *Error = std::strerror(errno);
    return -1;
  }
  struct stat Info {};
  if (fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode)) {
    *Error = std::string("is ") + KindOf(Info.st_mode) + ", no longer a regular file";
    close(Fd);
    return -1;
  }
  if (ftruncate(Fd, 0) != 0 || fcntl(Fd, F_SETFL, 0) != 0) {
    *Error = std::strerror(errno);
    close(Fd);
    return -1;
  }
  return Fd;
}

std::string ReplaceFile(const std::string &Path, const std::string &Text) {
  fs::path P(Path);
  fs::path Folder = P.parent_path().empty() ? fs::path(".") : P.parent_path();
  // A name of its own beside the file (mkstemps creates it, never opens an existing one); the
  // file's own name is cut so that the temporary's still fits a folder entry.
  std::string Template =
      (Folder / ("." + P.filename().string().substr(0, 200) + ".XXXXXX.tmp")).string();
  int Fd = mkstemps(Template.data(), 4);
  if (Fd < 0) return std::strerror(errno);
  auto Fail = [&](int Error) {
    if (Fd >= 0) close(Fd);
    unlink(Template.c_str());
    return std::string(std::strerror(Error));
  };
  struct stat Old {};
  mode_t Mode = lstat(Path.c_str(), &Old) == 0 && S_ISREG(Old.st_mode) ? Old.st_mode & 07777 : 0644;
  if (fchmod(Fd, Mode) != 0) return Fail(errno);
  size_t Written = 0;
  while (Written < Text.size()) {
    ssize_t Count = write(Fd, Text.data() + Written, Text.size() - Written);
    if (Count < 0 && errno == EINTR) continue;
    if (Count <= 0) return Fail(Count < 0 ? errno : EIO);
    Written += static_cast<size_t>(Count);
  }
  int Closed = close(Fd);
  Fd = -1;
  if (Closed != 0) return Fail(errno);
  // Something other than a regular file put at Path since the start is left alone.
  if (lstat(Path.c_str(), &Old) == 0 && !S_ISREG(Old.st_mode)) {
    unlink(Template.c_str());
    return std::string("it is now ") + KindOf(Old.st_mode) + ", not a regular file";
  }
  if (rename(Template.c_str(), Path.c_str()) != 0) return Fail(errno);
  return "";
}

FdStreamBuf::~FdStreamBuf() {
  sync();
  close(mFd);
}

FdStreamBuf::int_type FdStreamBuf::overflow(int_type C) {
  if (mFailed) return traits_type::eof();
  if (!traits_type::eq_int_type(C, traits_type::eof())) {
    mPending += traits_type::to_char_type(C);
  }
  if (mPending.size() >= 64 * 1024 && sync() != 0) return traits_type::eof();
  return traits_type::not_eof(C);
}

std::streamsize FdStreamBuf::xsputn(const char *Data, std::streamsize Size) {
  if (mFailed) return 0;
  mPending.append(Data, static_cast<size_t>(Size));
  if (mPending.size() >= 64 * 1024 && sync() != 0) return 0;
  return Size;
}

int FdStreamBuf::sync() {
  size_t Written = 0;
  while (!mFailed && Written < mPending.size()) {
    ssize_t Count = write(mFd, mPending.data() + Written, mPending.size() - Written);
    if (Count < 0 && errno == EINTR) continue;
    if (Count <= 0) {
      mFailed = true;
      break;
    }
    Written += static_cast<size_t>(Count);
  }
  mPending.clear();
  return mFailed ? -1 : 0;
}

}  // namespace bmc
