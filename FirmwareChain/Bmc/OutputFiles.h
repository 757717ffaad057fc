// The simulator's output files (--log, --capture, --state), checked before anything is written
// and written so that a mistyped path cannot do harm: an output is only ever a regular file or
// a new path in an existing folder. A device node, a folder, a FIFO, a socket or a symbolic link
// is refused (a rename over /dev/null as root would leave the machine without it), and so is a
// path that is also another output or the socket of the same run, since one of the two would
// be lost. Whether two paths are the same file is decided by device and inode where the file
// exists (a hard link or another spelling of the path is still the same file), and by the
// normalised path otherwise.
#pragma once

#include <cstddef>
#include <streambuf>
#include <string>
#include <vector>

namespace bmc {

struct NamedPath {
  std::string option;  // "--state"
  std::string path;
  bool output = true;  // false: an input the outputs must not land on (the socket)
};

// Empty when every output may be written, else the one-line refusal: the option, the value
// (shortened and escaped) and the form expected. Empty paths are skipped.
std::string CheckOutputs(const std::vector<NamedPath> &Paths);

// Opens a checked output for writing from its start: it is created, or emptied if it is a
// regular file, and never followed through a symbolic link nor opened when it is anything but
// a regular file by the time it is opened. The descriptor, or -1 with *Error set.
int OpenOutput(const std::string &Path, std::string *Error);

// Replaces the contents of Path with Text through a temporary file beside it, so that a reader
// sees the old contents or the new, never half of them: the temporary is created afresh (never
// an existing file of that name) and renamed over Path only while Path is still a regular file
// or absent. Empty on success; else what failed, with Path as it was and no temporary left.
std::string ReplaceFile(const std::string &Path, const std::string &Text);

// A stream buffer that writes to a descriptor and owns it; a failed write leaves the stream
// failed (badbit on the next flush) rather than losing text quietly.
class FdStreamBuf : public std::streambuf {
 public:
  explicit FdStreamBuf(int Fd) : mFd(Fd) {}
  ~FdStreamBuf() override;
  FdStreamBuf(const FdStreamBuf &) = delete;
  FdStreamBuf &operator=(const FdStreamBuf &) = delete;

 protected:
  int_type overflow(int_type C) override;
  std::streamsize xsputn(const char *Data, std::streamsize Size) override;
  int sync() override;

 private:
  int mFd;
  std::string mPending;
  bool mFailed = false;
};

}  // namespace bmc
