// The framing against bytes QEMU 7.2's ipmi-bmc-extern really sent, captured by the simulator
// (--capture) during an end-to-end boot: every frame QEMU sent must decode as QEMU meant it,
// and a BMC fed the same requests must answer with exactly the bytes QEMU accepted then.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FirmwareChain/Bmc/BmcCore.h"
#include "FirmwareChain/Bmc/BmcWire.h"

namespace {

using namespace bmc;

struct LINE {
  bool fromQemu;
  Bytes wire;
  int number;
};

std::vector<LINE> LoadCapture(const std::string &Name) {
  std::ifstream In(std::string(BMC_TEST_DATA_DIR) + "/" + Name);
  EXPECT_TRUE(In.good()) << "missing capture " << Name;
  std::vector<LINE> Lines;
  std::string Text;
  int Number = 0;
  while (std::getline(In, Text)) {
    Number++;
    if (Text.empty() || Text[0] == '#') continue;
    size_t Colon = Text.find(':');
    std::string Who = Text.substr(0, Colon);
    std::optional<Bytes> Wire = ParseHex(Text.substr(Colon + 1));
    EXPECT_TRUE(Colon != std::string::npos && Wire && (Who == "qemu" || Who == "bmc"))
        << Name << ":" << Number << ": " << Text;
    if (Wire) Lines.push_back(LINE{Who == "qemu", *Wire, Number});
  }
  return Lines;
}

class CapturedLink : public ::testing::Test {
 protected:
  void SetUp() override { mLines = LoadCapture("qemu-7.2-extern-link.txt"); }
  std::vector<LINE> mLines;
};

TEST_F(CapturedLink, QemusStreamSplitsIntoTheFramesItSent) {
  Bytes Stream;
  std::vector<Bytes> Sent;
  std::vector<bool> Unanswered;  // no frame from the BMC followed it
  for (size_t Index = 0; Index < mLines.size(); ++Index) {
    const LINE &L = mLines[Index];
    if (!L.fromQemu) continue;
    Stream.insert(Stream.end(), L.wire.begin(), L.wire.end());
    Sent.push_back(L.wire);
    Unanswered.push_back(Index + 1 == mLines.size() || mLines[Index + 1].fromQemu);
  }
  ASSERT_GT(Sent.size(), 100u);
  Decoder D;
  std::vector<Frame> Frames = D.Feed(Stream);
  ASSERT_EQ(Frames.size(), Sent.size());
  EXPECT_EQ(D.Pending(), 0u);

  // The greeting on connect: version 1, then the capabilities.
  EXPECT_EQ(Frames[0].kind, Frame::Kind::Control);
  EXPECT_EQ(Frames[0].bytes, (Bytes{CONTROL_VERSION, 0x01}));
  EXPECT_EQ(Frames[1].kind, Frame::Kind::Control);
  EXPECT_EQ(Frames[1].bytes, (Bytes{CONTROL_CAPABILITIES, 0x3F}));

  // Then only requests, each with a checksum that holds and the next sequence number. After a
  // request its BMC never answered, QEMU 7.2 skips one number.
  int Escaped = 0;
  int Skipped = 0;
  std::optional<uint8_t> LastSeq;
  for (size_t Index = 2; Index < Frames.size(); ++Index) {
    const Frame &F = Frames[Index];
    EXPECT_EQ(F.wire, Sent[Index]);
    EXPECT_EQ(F.kind, Frame::Kind::Message);
    EXPECT_FALSE(F.badEscape);
    std::string Why;
    std::optional<Request> Req = ParseRequest(F.bytes, &Why);
    ASSERT_TRUE(Req.has_value()) << Why << ": " << Hex(F.wire);
    if (LastSeq && Unanswered[Index - 1] && Req->seq == uint8_t(*LastSeq + 2)) {
      Skipped++;
    } else if (LastSeq) {
      EXPECT_EQ(Req->seq, uint8_t(*LastSeq + 1)) << Hex(F.wire);
    }
    LastSeq = Req->seq;
    Escaped += F.wire.size() != F.bytes.size() + 1 ? 1 : 0;
  }
  EXPECT_GT(Escaped, 0) << "the capture should hold requests with escaped bytes";
  EXPECT_EQ(Skipped, 1) << "one request went unanswered in the captured boot";
}

TEST_F(CapturedLink, ABmcFedTheSameRequestsAnswersByteForByteAsQemuAcceptedThen) {
  Bmc B;
  Decoder D;
  size_t Answered = 0;
  size_t Silent = 0;
  for (size_t Index = 0; Index < mLines.size(); ++Index) {
    const LINE &L = mLines[Index];
    if (!L.fromQemu) continue;
    std::vector<Frame> Frames = D.Feed(L.wire);
    ASSERT_EQ(Frames.size(), 1u) << "line " << L.number;
    if (Frames[0].kind == Frame::Kind::Control) continue;
    std::optional<Request> Req = ParseRequest(Frames[0].bytes);
    ASSERT_TRUE(Req.has_value()) << "line " << L.number;

    std::vector<Bytes> Commands;
    std::optional<Response> Rsp = B.Handle(*Req, 0, &Commands);
    std::vector<Bytes> Ours;
    if (Rsp) Ours.push_back(EncodeResponse(*Rsp));
    for (const Bytes &C : Commands) Ours.push_back(EncodeControl(C));

    std::vector<Bytes> Captured;
    for (size_t Next = Index + 1; Next < mLines.size() && !mLines[Next].fromQemu; ++Next) {
      Captured.push_back(mLines[Next].wire);
    }
    ASSERT_EQ(Ours, Captured) << "answer to line " << L.number << " [" << Hex(L.wire) << "]";
    (Rsp ? Answered : Silent)++;
  }
  EXPECT_GT(Answered, 100u);
  EXPECT_GE(Silent, 1u) << "the capture should hold the request the BMC left unanswered";
}

}  // namespace
