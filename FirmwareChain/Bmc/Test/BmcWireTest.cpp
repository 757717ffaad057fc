// The extern link's framing: escaping, checksums, frame splitting and message parsing, and the
// BMC's answers (sequence numbers, faults, the GUID it holds).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FirmwareChain/Bmc/BmcCore.h"
#include "FirmwareChain/Bmc/BmcWire.h"

namespace {

using namespace bmc;

// ---- Escaping and checksums -------------------------------------------------------------------

TEST(BmcWire, EscapesExactlyTheThreeFramingBytes) {
  // The wire form leaves out the terminator, since Escape adds none.
  struct CASE {
    Bytes plain;
    Bytes wire;
  };
  const CASE CASES[] = {
      {{0xA0}, {0xAA, 0xB0}},
      {{0xA1}, {0xAA, 0xB1}},
      {{0xAA}, {0xAA, 0xBA}},
      // Their neighbours, and the bytes that look like escapes once escaped, pass as they are.
      {{0x9F, 0xA2, 0xA9, 0xAB, 0xB0, 0xB1, 0xBA}, {0x9F, 0xA2, 0xA9, 0xAB, 0xB0, 0xB1, 0xBA}},
      {{0x01, 0xAA, 0xAA, 0x02}, {0x01, 0xAA, 0xBA, 0xAA, 0xBA, 0x02}},
  };
  // Each row is checked in both directions: escaping gives the wire bytes, and the decoder turns
  // them back once a terminator is added to close the frame.
  for (const CASE &Case : CASES) {
    EXPECT_EQ(Escape(Case.plain), Case.wire) << Hex(Case.plain);
    Decoder D;
    Bytes Framed = Case.wire;
    Framed.push_back(CONTROL_END);
    std::vector<Frame> Frames = D.Feed(Framed);
    ASSERT_EQ(Frames.size(), 1u);
    EXPECT_EQ(Frames[0].bytes, Case.plain) << Hex(Case.wire);
    EXPECT_FALSE(Frames[0].badEscape);
  }
}

TEST(BmcWire, ChecksumZeroesTheSumFromSeqThroughItself) {
  // The bodies cover an empty one, a zero, an ordinary header and sums that pass 255. For 03 18 01
  // the sum is 0x1C, so the checksum must be 0xE4.
  const Bytes BODIES[] = {{}, {0x00}, {0x03, 0x18, 0x01}, {0xFF, 0xFF, 0xFF}, Bytes(300, 0x81)};
  for (const Bytes &Body : BODIES) {
    // Kept in an unsigned, not a byte, so the total is reduced modulo 256 in one visible place,
    // the expectation.
    unsigned Sum = Checksum(Body);
    for (uint8_t Byte : Body) Sum += Byte;
    EXPECT_EQ(Sum % 256, 0u) << Hex(Body);
  }
}

// A checksum that is itself a framing byte is escaped like any other.
TEST(BmcWire, EscapesAChecksumThatFallsOnAFramingByte) {
  for (uint8_t Special : {MESSAGE_END, CONTROL_END, ESCAPE}) {
    // The third byte is picked to force the checksum. For 0xA0 it is 0x43, as 0x05 + 0x18 + 0x43 +
    // 0xA0 is 0x100; the other two give 0x42 and 0x39. None of these needs escaping, so only the
    // checksum does.
    Bytes Body = {0x05, 0x18, static_cast<uint8_t>(0x100 - 0x05 - 0x18 - Special)};
    // Guards the construction above: if the checksum missed the framing byte, the rest would test
    // nothing.
    ASSERT_EQ(Checksum(Body), Special);
    Bytes Wire = EncodeMessage(Body);
    Bytes Want = Body;
    Want.insert(Want.end(), {ESCAPE, static_cast<uint8_t>(Special | ESCAPED_BIT), MESSAGE_END});
    EXPECT_EQ(Wire, Want);
  }
}

// ---- Frames ----------------------------------------------------------------------------------

TEST(BmcWire, SplitsAStreamIntoFramesWhateverTheChunks) {
  // QEMU's greeting, then a request whose seq and data need escaping.
  Bytes Stream = {0xFF, 0x01, 0xA1, 0x08, 0x3F, 0xA1};
  // Seq 0xAA and the data bytes 0xA0 and 0xA1 put each of the three framing bytes inside the
  // message.
  Request Req{0xAA, 0x30, 0, 0x41, {0xA0, 0x11, 0xA1}};
  Bytes Message = EncodeRequest(Req);
  Stream.insert(Stream.end(), Message.begin(), Message.end());

  // Chunks of one byte part every escape from the byte it covers, so the decoder has to carry that
  // state between calls; the last size delivers three frames from a single call.
  for (size_t Chunk : {size_t(1), size_t(2), size_t(5), Stream.size()}) {
    Decoder D;
    std::vector<Frame> Frames;
    for (size_t At = 0; At < Stream.size(); At += Chunk) {
      size_t Size = std::min(Chunk, Stream.size() - At);
      // One Feed may complete no frame or several, so the results are gathered over the whole
      // stream.
      for (Frame &F : D.Feed(Stream.data() + At, Size)) Frames.push_back(std::move(F));
    }
    ASSERT_EQ(Frames.size(), 3u) << "chunks of " << Chunk;
    EXPECT_EQ(Frames[0].kind, Frame::Kind::Control);
    EXPECT_EQ(Frames[0].bytes, (Bytes{CONTROL_VERSION, 0x01}));
    EXPECT_EQ(Frames[1].bytes, (Bytes{CONTROL_CAPABILITIES, 0x3F}));
    EXPECT_EQ(Frames[2].kind, Frame::Kind::Message);
    // The wire field keeps the frame as received, still escaped and with its terminator, while
    // bytes holds the unescaped content parsed below.
    EXPECT_EQ(Frames[2].wire, Message);
    std::optional<Request> Parsed = ParseRequest(Frames[2].bytes);
    ASSERT_TRUE(Parsed.has_value());
    EXPECT_EQ(Parsed->seq, 0xAA);
    EXPECT_EQ(Parsed->data, Req.data);
    // The stream ends on a terminator, so no partial frame may be left over.
    EXPECT_EQ(D.Pending(), 0u);
  }
}

TEST(BmcWire, FlagsEscapesThatDoNotNameAFramingByte) {
  struct CASE {
    const char *name;
    Bytes wire;
    bool bad;
  };
  // A valid escaped byte has bit 4 set, which 0x41 and 0xAA lack. In the third row the escape is
  // followed by the terminator and so covers nothing.
  const CASE CASES[] = {
      {"escaped ordinary byte", {0x01, 0xAA, 0x41, 0xA0}, true},
      {"escaped escape byte without bit 4", {0x01, 0xAA, 0xAA, 0xA0}, true},
      {"escape right before the end", {0x01, 0xAA, 0xA0}, true},
      {"well-formed escape", {0x01, 0xAA, 0xB0, 0xA0}, false},
  };
  for (const CASE &Case : CASES) {
    Decoder D;
    std::vector<Frame> Frames = D.Feed(Case.wire);
    // A bad escape must not cost the frame boundary: even a terminator right after an escape still
    // closes the frame, so every row yields one frame.
    ASSERT_EQ(Frames.size(), 1u) << Case.name;
    EXPECT_EQ(Frames[0].badEscape, Case.bad) << Case.name;
    // The next frame starts clean.
    std::vector<Frame> Next = D.Feed(Bytes{0x02, 0xA1});
    // An escape left open by the previous frame must not swallow this one's first byte or carry
    // its flag over.
    ASSERT_EQ(Next.size(), 1u);
    EXPECT_FALSE(Next[0].badEscape) << Case.name;
  }
}

// The largest IPMI message QEMU's extern link carries is 300 bytes; with seq and checksum a
// frame holds at most 302 once unescaped, however many of them arrive escaped.
TEST(BmcWire, DropsFramesLongerThanTheLargestMessageAndStartsAgainAfterThem) {
  // Builds Count content bytes of one value, then Tail. For the escape byte each one takes two on
  // the wire, AA BA, so 302 of them make 604 wire bytes before the terminator.
  auto Run = [](size_t Count, uint8_t Byte, Bytes Tail) {
    Bytes Wire;
    for (size_t Index = 0; Index < Count; ++Index) {
      if (Byte == ESCAPE) Wire.push_back(ESCAPE);
      Wire.push_back(Byte == ESCAPE ? 0xBA : Byte);
    }
    Wire.insert(Wire.end(), Tail.begin(), Tail.end());
    return Wire;
  };
  struct CASE {
    const char *name;
    Bytes wire;
    bool tooLong;
    bool badEscape;
  };
  // The bound counts unescaped bytes, so 302 escaped ones still fit. Once a frame is too long its
  // content is dropped, and a bad escape after that point is not flagged.
  const CASE CASES[] = {
      {"the largest message", Run(302, 0x41, {MESSAGE_END}), false, false},
      {"one byte more", Run(303, 0x41, {MESSAGE_END}), true, false},
      {"the largest, every byte escaped", Run(302, ESCAPE, {MESSAGE_END}), false, false},
      {"one escaped byte more", Run(303, ESCAPE, {MESSAGE_END}), true, false},
      {"the largest and a dangling escape", Run(302, 0x41, {ESCAPE, MESSAGE_END}), false, true},
      {"a bad escape past the bound", Run(303, 0x41, {ESCAPE, 0x41, CONTROL_END}), true, false},
      {"a long control frame", Run(5000, 0x08, {CONTROL_END}), true, false},
  };
  // A valid request placed behind each case, to show that the decoder finds the next frame
  // boundary after dropping one.
  const Bytes NEXT = EncodeRequest(Request{0x07, NET_FN_APP, 0, CMD_GET_DEVICE_ID, {}});
  for (const CASE &Case : CASES) {
    Bytes Stream = Case.wire;
    Stream.insert(Stream.end(), NEXT.begin(), NEXT.end());
    // Escaped pairs start at even offsets, so chunks of 7 cut some pairs in the middle and others
    // between two.
    for (size_t Chunk : {size_t(1), size_t(7), Stream.size()}) {
      Decoder D;
      std::vector<Frame> Frames;
      for (size_t At = 0; At < Stream.size(); At += Chunk) {
        for (Frame &F : D.Feed(Stream.data() + At, std::min(Chunk, Stream.size() - At))) {
          Frames.push_back(std::move(F));
        }
        // Checked after every chunk, since a buffer that grew and was then released would not show
        // at the end.
        ASSERT_LE(D.Held(), MAX_FRAME_BYTES + MAX_WIRE_BYTES) << Case.name;
      }
      ASSERT_EQ(Frames.size(), 2u) << Case.name << ", chunks of " << Chunk;
      EXPECT_EQ(Frames[0].tooLong, Case.tooLong) << Case.name;
      EXPECT_EQ(Frames[0].badEscape, Case.badEscape) << Case.name;
      // The size counts every wire byte, dropped ones and the terminator included: 5001 for the
      // long control frame.
      EXPECT_EQ(Frames[0].wireSize, Case.wire.size()) << Case.name;
      // A dropped frame hands over no content, and at most a bounded piece of its wire bytes; an
      // accepted one must be complete.
      if (Case.tooLong) {
        EXPECT_TRUE(Frames[0].bytes.empty()) << Case.name;
        EXPECT_LE(Frames[0].wire.size(), MAX_WIRE_BYTES) << Case.name;
      } else {
        EXPECT_EQ(Frames[0].wire, Case.wire) << Case.name;
        // Each accepted row carries exactly 302 content bytes; the dangling escape adds none.
        EXPECT_EQ(Frames[0].bytes.size(), MAX_FRAME_BYTES) << Case.name;
      }
      // The frame after it is read as if nothing had come before.
      EXPECT_FALSE(Frames[1].tooLong || Frames[1].badEscape) << Case.name;
      EXPECT_EQ(Frames[1].wire, NEXT) << Case.name;
      EXPECT_TRUE(ParseRequest(Frames[1].bytes).has_value()) << Case.name;
      EXPECT_EQ(D.Pending(), 0u) << Case.name;
    }
  }
}

// 200 MB without a terminator: the decoder counts it and holds no more than one frame.
TEST(BmcWire, HoldsAtMostOneFrameHoweverLongTheStreamRunsWithoutAnEnd) {
  const Bytes CHUNK(1 << 16, 0x41);
  // A chunk is 64 KiB, so 16 make a MiB and 3200 make the whole run.
  const size_t CHUNKS = 200 * 16;  // 200 MiB
  Decoder D;
  for (size_t Index = 0; Index < CHUNKS; ++Index) {
    ASSERT_TRUE(D.Feed(CHUNK).empty());
    // The bound is the same at the first chunk and the last, so memory does not depend on the
    // stream's length.
    ASSERT_LE(D.Held(), MAX_FRAME_BYTES + MAX_WIRE_BYTES);
  }
  EXPECT_TRUE(D.Dropping());
  // Pending counts the bytes received since the last terminator, including those the decoder has
  // let go.
  EXPECT_EQ(D.Pending(), CHUNKS * CHUNK.size());
  // The first byte ends the endless frame, and the other two form a small control frame that must
  // be read normally.
  std::vector<Frame> Frames = D.Feed(Bytes{CONTROL_END, 0x03, CONTROL_END});
  ASSERT_EQ(Frames.size(), 2u);
  EXPECT_TRUE(Frames[0].tooLong);
  // The extra one is the terminator.
  EXPECT_EQ(Frames[0].wireSize, CHUNKS * CHUNK.size() + 1);
  EXPECT_EQ(Frames[1].bytes, Bytes{0x03});
  EXPECT_FALSE(D.Dropping());
}

TEST(BmcWire, ParsesOnlyMessagesWithTheirFieldsAndAHoldingChecksum) {
  struct CASE {
    const char *name;
    Bytes frame;
    bool request;
    bool response;
  };
  // The first checksum is 0xE0 because 07 + 18 + 01 is 0x20. The response also parses as a
  // request, its completion code read as data. In the three-byte row the checksum holds (07 + 18 +
  // E1 is 0x100), so the length alone must refuse it.
  const CASE CASES[] = {
      {"request without data", {0x07, 0x18, 0x01, 0xE0}, true, false},
      {"response with its completion code", {0x07, 0x1C, 0x01, 0x00, 0xDC}, true, true},
      {"three bytes", {0x07, 0x18, 0xE1}, false, false},
      {"checksum off by one", {0x07, 0x18, 0x01, 0xE1}, false, false},
      {"empty", {}, false, false},
  };
  for (const CASE &Case : CASES) {
    EXPECT_EQ(ParseRequest(Case.frame).has_value(), Case.request) << Case.name;
    EXPECT_EQ(ParseResponse(Case.frame).has_value(), Case.response) << Case.name;
  }
  // The second byte packs NetFn and LUN: 0x1A is 6 shifted left by 2, plus 2. The checksum 0x89
  // completes 07 + 1A + 01 + 55 = 0x77 to 0x100.
  std::optional<Request> Req = ParseRequest({0x07, 0x1A, 0x01, 0x55, 0x89});
  ASSERT_TRUE(Req.has_value());
  EXPECT_EQ(Req->netFn, 0x06);
  EXPECT_EQ(Req->lun, 2);
  EXPECT_EQ(Req->cmd, 0x01);
  EXPECT_EQ(Req->data, Bytes{0x55});
}

// ---- The BMC's answers ---------------------------------------------------------------------

Request Make(uint8_t Seq, uint8_t NetFn, uint8_t Cmd, Bytes Data = {}) {
  // The LUN is fixed at 1, not 0, so an answer that failed to copy it would show.
  return Request{Seq, NetFn, 1, Cmd, std::move(Data)};
}

TEST(Bmc, AnswersEachRequestWithItsSeqLunAndCommand) {
  struct CASE {
    const char *name;
    Request request;
    uint8_t completionCode;
    size_t dataSize;
  };
  const Bytes GUID(16, 0x42);
  // Several sequence numbers are framing bytes (0xA0, 0xA1, 0xAA), so the encoding step further
  // down has to escape them. The set GUID rows try one byte under and one over the 16 it takes.
  const CASE CASES[] = {
      {"Get Device ID", Make(0x00, NET_FN_APP, CMD_GET_DEVICE_ID), CC_NORMAL, 11},
      {"Get System GUID", Make(0xA0, NET_FN_APP, CMD_GET_SYSTEM_GUID), CC_NORMAL, 16},
      {"OEM set GUID", Make(0xA1, NET_FN_OEM, CMD_OEM_SET_SYSTEM_GUID, GUID), CC_NORMAL, 0},
      {"OEM set GUID, 15 bytes", Make(0xAA, NET_FN_OEM, CMD_OEM_SET_SYSTEM_GUID, Bytes(15)),
       CC_REQUEST_LENGTH, 0},
      {"OEM set GUID, 17 bytes", Make(0xFF, NET_FN_OEM, CMD_OEM_SET_SYSTEM_GUID, Bytes(17)),
       CC_REQUEST_LENGTH, 0},
      {"OEM, other command", Make(0x10, NET_FN_OEM, 0x42), CC_INVALID_COMMAND, 0},
      {"unknown NetFn", Make(0x11, 0x0C, 0x01), CC_INVALID_COMMAND, 0},
      {"chassis control without data", Make(0x12, NET_FN_CHASSIS, CMD_CHASSIS_CONTROL),
       CC_REQUEST_LENGTH, 0},
  };
  for (const CASE &Case : CASES) {
    // A fresh BMC for each row, so that a GUID set by one does not reach the next.
    Bmc B;
    std::optional<Response> Rsp = B.Handle(Case.request, 0);
    ASSERT_TRUE(Rsp.has_value()) << Case.name;
    EXPECT_EQ(Rsp->seq, Case.request.seq) << Case.name;
    // An answer carries the request's NetFn with the lowest bit set: 0x06 is answered as 0x07.
    EXPECT_EQ(Rsp->netFn, Case.request.netFn | 1) << Case.name;
    EXPECT_EQ(Rsp->lun, Case.request.lun) << Case.name;
    EXPECT_EQ(Rsp->cmd, Case.request.cmd) << Case.name;
    EXPECT_EQ(Rsp->completionCode, Case.completionCode) << Case.name;
    EXPECT_EQ(Rsp->data.size(), Case.dataSize) << Case.name;
    // The encoded answer is a frame QEMU takes: it parses back to the same fields.
    Decoder D;
    std::vector<Frame> Frames = D.Feed(EncodeResponse(*Rsp));
    ASSERT_EQ(Frames.size(), 1u) << Case.name;
    std::optional<Response> Back = ParseResponse(Frames[0].bytes);
    ASSERT_TRUE(Back.has_value()) << Case.name;
    EXPECT_EQ(Back->seq, Case.request.seq) << Case.name;
    EXPECT_EQ(Back->data, Rsp->data) << Case.name;
  }
}

TEST(Bmc, GivesBackTheGuidItWasGivenAndKeepsItOnARefusal) {
  Bmc B;
  Bytes Uuid = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  ASSERT_EQ(B.Handle(Make(1, NET_FN_OEM, CMD_OEM_SET_SYSTEM_GUID, Uuid), 0)->completionCode, 0);
  // Refused for its length; the next two checks show that it neither changed the stored GUID nor
  // counted as a write.
  B.Handle(Make(2, NET_FN_OEM, CMD_OEM_SET_SYSTEM_GUID, Bytes(15, 0x11)), 0);
  EXPECT_EQ(B.Handle(Make(3, NET_FN_APP, CMD_GET_SYSTEM_GUID), 0)->data, Uuid);
  EXPECT_EQ(B.GuidWrites(), 1u);
  // The first three fields print in reverse byte order: 78 56 34 12 reads 12345678, BC 9A reads
  // 9ABC. ReadGuid stores the same text in this same byte order.
  EXPECT_EQ(FormatGuid(B.SystemGuid()), "12345678-9ABC-DEF0-8899-AABBCCDDEEFF");
}

TEST(Bmc, ArmedFaultsApplyOnceToTheRequestTheyName) {
  struct CASE {
    const char *name;
    uint8_t mode;
    uint8_t code;
    bool answered;
    uint8_t completionCode;
  };
  // The code byte matters only to mode 1; busy has its own completion code. Without an answer
  // there is none to compare, so the last value of that row is not used.
  const CASE CASES[] = {
      {"completion code", 1, 0xC1, true, 0xC1},
      {"busy", 2, 0x00, true, CC_BUSY},
      {"no answer", 3, 0x00, false, 0},
  };
  const Bytes GUID(16, 0x42);
  for (const CASE &Case : CASES) {
    Bmc B;
    // The data is mode, code, NetFn and command; the last two name the OEM set GUID request sent
    // below.
    std::optional<Response> Armed = B.Handle(
        Make(1, NET_FN_SIMULATOR, CMD_SIM_ARM_FAULT, {Case.mode, Case.code, 0x30, 0x41}), 0);
    ASSERT_EQ(Armed->completionCode, CC_NORMAL) << Case.name;
    // Another request passes untouched; the named one gets the fault; the next one does not.
    EXPECT_EQ(B.Handle(Make(2, NET_FN_APP, CMD_GET_DEVICE_ID), 0)->completionCode, 0) << Case.name;
    std::optional<Response> Hit = B.Handle(Make(3, NET_FN_OEM, CMD_OEM_SET_SYSTEM_GUID, GUID), 0);
    EXPECT_EQ(Hit.has_value(), Case.answered) << Case.name;
    if (Hit) EXPECT_EQ(Hit->completionCode, Case.completionCode) << Case.name;
    // The fault takes the place of the request's normal handling: even where an answer came back,
    // the GUID was not stored.
    EXPECT_EQ(B.GuidWrites(), 0u) << Case.name;
    EXPECT_EQ(B.Handle(Make(4, NET_FN_OEM, CMD_OEM_SET_SYSTEM_GUID, GUID), 0)->completionCode, 0)
        << Case.name;
    // The repeat is carried out normally, which shows that the fault was used up by its single
    // hit.
    EXPECT_EQ(B.GuidWrites(), 1u) << Case.name;
  }
}

TEST(Bmc, AFaultForEveryRequestSparesTheControlRequests) {
  Bmc B;
  // With no NetFn or command this matches any request outside the control ones, and unlike an
  // armed fault it is not used up by a hit.
  B.AddFault(Fault{FaultMode::NoAnswer, 0, {}, {}, false});
  EXPECT_FALSE(B.Handle(Make(1, NET_FN_APP, CMD_GET_DEVICE_ID), 0).has_value());
  EXPECT_FALSE(B.Handle(Make(2, NET_FN_APP, CMD_GET_DEVICE_ID), 0).has_value()) << "lasts";
  // The control requests have to be exempt: under a lasting no-answer fault, the clear could
  // otherwise never be delivered over the link.
  EXPECT_TRUE(B.Handle(Make(3, NET_FN_SIMULATOR, CMD_SIM_CLEAR), 0).has_value());
  EXPECT_TRUE(B.Handle(Make(4, NET_FN_APP, CMD_GET_DEVICE_ID), 0).has_value()) << "cleared";
}

TEST(Bmc, ChassisControlAsksQemuToPowerOffOrReset) {
  struct CASE {
    uint8_t action;
    uint8_t completionCode;
    Bytes linkCommands;
  };
  // Action 0x01 is accepted but sends QEMU nothing, while 0x05 is refused and sends nothing
  // either; only the completion code tells them apart.
  const CASE CASES[] = {
      {0x00, CC_NORMAL, {CONTROL_POWER_OFF}},
      {0x01, CC_NORMAL, {}},
      {0x02, CC_NORMAL, {CONTROL_RESET}},
      {0x03, CC_NORMAL, {CONTROL_RESET}},
      {0x05, CC_INVALID_DATA, {}},
  };
  for (const CASE &Case : CASES) {
    Bmc B;
    std::vector<Bytes> Commands;
    std::optional<Response> Rsp =
        B.Handle(Make(9, NET_FN_CHASSIS, CMD_CHASSIS_CONTROL, {Case.action}), 0, &Commands);
    EXPECT_EQ(Rsp->completionCode, Case.completionCode) << int(Case.action);
    // The commands are joined into one byte string, so an unexpected extra one fails the
    // comparison as well as a wrong one.
    Bytes Sent;
    for (const Bytes &C : Commands) Sent.insert(Sent.end(), C.begin(), C.end());
    EXPECT_EQ(Sent, Case.linkCommands) << int(Case.action);
  }
  // Pins the wire form QEMU receives: the command byte, then the control terminator, with no
  // sequence number or checksum.
  EXPECT_EQ(EncodeControl({CONTROL_POWER_OFF}), (Bytes{0x03, 0xA1}));
  EXPECT_EQ(EncodeControl({CONTROL_RESET}), (Bytes{0x04, 0xA1}));
}

TEST(Bmc, LabelsFileTheLogAndTheStateIsJson) {
  Bmc B;
  // The quote inside the label is the point: it must be kept raw in the log entry and escaped in
  // the JSON.
  B.Handle(Make(1, NET_FN_SIMULATOR, CMD_SIM_LABEL, {'t', '"', 'x'}), 0.5);
  B.Handle(Make(2, NET_FN_APP, CMD_GET_DEVICE_ID), 1.25);
  // The label request is logged too, so the request filed under the label is entry 1.
  ASSERT_EQ(B.Log().size(), 2u);
  EXPECT_EQ(B.Log()[1].label, "t\"x");
  std::string Json = B.StateJson();
  EXPECT_NE(Json.find("\"label\": \"t\\\"x\""), std::string::npos) << Json;
  // The time passed to Handle is in milliseconds and printed with three decimals, so 1.25 becomes
  // 1.250.
  EXPECT_NE(Json.find("\"at_ms\": 1.250"), std::string::npos) << Json;
  EXPECT_NE(Bmc::Describe(B.Log()[1]).find("NetFn 0x06 LUN 1 Cmd 0x01"), std::string::npos);
}

// A label is at most 64 bytes: a longer one is answered 0xC8 and the one in force stays.
TEST(Bmc, RefusesALabelLongerThanSixtyFourBytes) {
  struct CASE {
    size_t size;
    uint8_t completionCode;
    const char *labelAfter;  // the label the next request is filed under
  };
  const std::string AT_LIMIT(64, 'a');
  // An empty label is accepted and clears the one in force; 64 and 65 sit on either side of the
  // limit. The "a" is shorthand for the full 64 letters, resolved further down.
  const CASE CASES[] = {
      {0, CC_NORMAL, ""},
      {64, CC_NORMAL, "a"},
      {65, 0xC8, "before"},
      {255, 0xC8, "before"},
  };
  for (const CASE &Case : CASES) {
    Bmc B;
    // Sets a label first, so that a refused one can be seen to leave it alone.
    B.Handle(Make(1, NET_FN_SIMULATOR, CMD_SIM_LABEL, {'b', 'e', 'f', 'o', 'r', 'e'}), 0);
    std::optional<Response> Rsp =
        B.Handle(Make(2, NET_FN_SIMULATOR, CMD_SIM_LABEL, Bytes(Case.size, 'a')), 0);
    ASSERT_TRUE(Rsp.has_value());
    EXPECT_EQ(Rsp->completionCode, Case.completionCode) << Case.size;
    // A label shows only on requests that follow it, so one more is sent and its log entry, the
    // last, is inspected.
    B.Handle(Make(3, NET_FN_APP, CMD_GET_DEVICE_ID), 0);
    std::string Want = Case.labelAfter == std::string("a") ? AT_LIMIT : Case.labelAfter;
    EXPECT_EQ(B.Log().back().label, Want) << Case.size;
  }
}

}  // namespace
