/*
 * Converts between requests or responses and the escaped, terminated frames that cross the link.
 * On the way out the checksum is added before escaping and the terminator after it, so no body or
 * checksum byte can be mistaken for the end of a frame. On the way in Decoder::Feed cuts the
 * stream into unescaped frames, keeping an unfinished one in its members between calls, and
 * ParseRequest or ParseResponse reads the fields. The parsers see only the bytes, so a caller must
 * check the frame's kind, tooLong and badEscape first.
 */
#include "FirmwareChain/Bmc/BmcWire.h"

#include <cctype>
#include <cstdio>

namespace bmc {

namespace {

bool IsSpecial(uint8_t Byte) {
  return Byte == MESSAGE_END || Byte == CONTROL_END || Byte == ESCAPE;
}

// The smallest well-formed frames: a request without data is seq, NetFn/LUN, Cmd, checksum;
// a response adds the completion code.
constexpr size_t MIN_REQUEST_FRAME = 4;
constexpr size_t MIN_RESPONSE_FRAME = 5;

// Frame includes its checksum byte, which brings the total to a multiple of 256 when nothing was
// altered.
bool SumIsZero(const Bytes &Frame) {
  unsigned Sum = 0;
  for (uint8_t Byte : Frame) {
    Sum += Byte;
  }
  return (Sum & 0xFF) == 0;
}

void SetWhy(std::string *Why, std::string Text) {
  if (Why != nullptr) {
    *Why = std::move(Text);
  }
}

}  // namespace

uint8_t Checksum(const Bytes &Body) {
  unsigned Sum = 0;
  for (uint8_t Byte : Body) {
    Sum += Byte;
  }
  // Negating an unsigned value wraps, and its low byte is the complement needed: 03 18 01 sums to
  // 0x1C, giving 0xE4, and 0x1C + 0xE4 = 0x100.
  return static_cast<uint8_t>(-Sum & 0xFF);
}

// 0xA0, 0xA1 and 0xAA become AA B0, AA B1 and AA BA. None of the second bytes is special, so a
// terminator value never appears in the result.
Bytes Escape(const Bytes &Body) {
  Bytes Out;
  Out.reserve(Body.size() + 4);
  for (uint8_t Byte : Body) {
    if (IsSpecial(Byte)) {
      Out.push_back(ESCAPE);
      Out.push_back(static_cast<uint8_t>(Byte | ESCAPED_BIT));
    } else {
      Out.push_back(Byte);
    }
  }
  return Out;
}

Bytes EncodeMessage(const Bytes &Body) {
  Bytes WithSum = Body;
  // The checksum can itself be a special byte: a body of 60 has checksum A0 and goes out as 60 AA
  // B0 A0.
  WithSum.push_back(Checksum(Body));
  Bytes Out = Escape(WithSum);
  Out.push_back(MESSAGE_END);
  return Out;
}

// Control frames carry no checksum: power off is just 03 A1.
Bytes EncodeControl(const Bytes &Command) {
  Bytes Out = Escape(Command);
  Out.push_back(CONTROL_END);
  return Out;
}

// One call may return no frame or several, depending on how many terminators Data holds.
std::vector<Frame> Decoder::Feed(const uint8_t *Data, size_t Size) {
  std::vector<Frame> Frames;
  for (size_t Index = 0; Index < Size; ++Index) {
    uint8_t Byte = Data[Index];
    mWireSize++;
    // The count above goes on without limit while the stored copy stops at 606 bytes, which bounds
    // memory on an endless frame.
    if (mWire.size() < MAX_WIRE_BYTES) {
      mWire.push_back(Byte);
    }
    // Terminators are tested before the escape and dropping states, so either one always ends the
    // frame and the decoder is back in step afterwards.
    if (Byte == MESSAGE_END || Byte == CONTROL_END) {
      Frame Done;
      Done.kind = Byte == MESSAGE_END ? Frame::Kind::Message : Frame::Kind::Control;
      // Copied out rather than handed over: the buffers keep their room for the next frame.
      Done.bytes.assign(mPending.begin(), mPending.end());
      Done.wire.assign(mWire.begin(), mWire.end());
      mPending.clear();
      mWire.clear();
      Done.wireSize = mWireSize;
      // A terminator right after 0xAA ends the frame; the dangling escape is the error.
      Done.badEscape = !mTooLong && (mBadEscape || mEscaped);
      Done.tooLong = mTooLong;
      Frames.push_back(std::move(Done));
      mWireSize = 0;
      mEscaped = false;
      mBadEscape = false;
      mTooLong = false;
      continue;
    }
    if (mTooLong) {
      continue;
    }
    if (mEscaped) {
      // BA gives AA, which is accepted. After an escape, 41 fails because bit 4 is clear, and 55
      // fails because 45 is not special. The byte is kept even then, so it still counts towards
      // the length limit.
      uint8_t Plain = static_cast<uint8_t>(Byte & ~ESCAPED_BIT);
      if ((Byte & ESCAPED_BIT) == 0 || !IsSpecial(Plain)) {
        mBadEscape = true;
      }
      mPending.push_back(Plain);
      mEscaped = false;
    } else if (Byte == ESCAPE) {
      mEscaped = true;
    } else {
      mPending.push_back(Byte);
    }
    // A frame of 302 unescaped bytes passes; the 303rd starts the dropping, which lasts until the
    // next terminator.
    if (mPending.size() > MAX_FRAME_BYTES) {
      // Not a message QEMU could have sent: keep nothing of it, and wait for its end.
      mTooLong = true;
      mPending.clear();
      mEscaped = false;
      mBadEscape = false;
    }
  }
  return Frames;
}

std::optional<Request> ParseRequest(const Bytes &Frame, std::string *Why) {
  // Four bytes are needed for the fixed indices below; at exactly four, the data range from 3 to
  // the checksum is empty.
  if (Frame.size() < MIN_REQUEST_FRAME) {
    SetWhy(Why, "request of " + std::to_string(Frame.size()) + " bytes, fewer than 4");
    return std::nullopt;
  }
  if (!SumIsZero(Frame)) {
    SetWhy(Why, "request checksum does not hold");
    return std::nullopt;
  }
  Request Req;
  Req.seq = Frame[0];
  // The upper six bits are the NetFn and the lower two the LUN: 0xC1 gives NetFn 0x30, LUN 1.
  Req.netFn = static_cast<uint8_t>(Frame[1] >> 2);
  Req.lun = static_cast<uint8_t>(Frame[1] & 0x03);
  Req.cmd = Frame[2];
  Req.data.assign(Frame.begin() + 3, Frame.end() - 1);
  return Req;
}

std::optional<Response> ParseResponse(const Bytes &Frame, std::string *Why) {
  if (Frame.size() < MIN_RESPONSE_FRAME) {
    SetWhy(Why, "response of " + std::to_string(Frame.size()) + " bytes, fewer than 5");
    return std::nullopt;
  }
  if (!SumIsZero(Frame)) {
    SetWhy(Why, "response checksum does not hold");
    return std::nullopt;
  }
  Response Rsp;
  Rsp.seq = Frame[0];
  // The NetFn keeps its response bit: 0x1C gives 0x07, not the request's 0x06.
  Rsp.netFn = static_cast<uint8_t>(Frame[1] >> 2);
  Rsp.lun = static_cast<uint8_t>(Frame[1] & 0x03);
  Rsp.cmd = Frame[2];
  Rsp.completionCode = Frame[3];
  Rsp.data.assign(Frame.begin() + 4, Frame.end() - 1);
  return Rsp;
}

Response AnswerTo(const Request &Req, uint8_t CompletionCode, Bytes Data) {
  Response Rsp;
  Rsp.seq = Req.seq;
  // Request 0x06 becomes 0x07; an odd NetFn stays as it is.
  Rsp.netFn = static_cast<uint8_t>(Req.netFn | 1);
  Rsp.lun = Req.lun;
  Rsp.cmd = Req.cmd;
  Rsp.completionCode = CompletionCode;
  Rsp.data = std::move(Data);
  return Rsp;
}

Bytes EncodeRequest(const Request &Req) {
  // Masking the LUN keeps it out of the NetFn bits, and the cast keeps only the low six bits of
  // the NetFn.
  Bytes Body = {Req.seq, static_cast<uint8_t>(Req.netFn << 2 | (Req.lun & 0x03)), Req.cmd};
  Body.insert(Body.end(), Req.data.begin(), Req.data.end());
  return EncodeMessage(Body);
}

Bytes EncodeResponse(const Response &Rsp) {
  Bytes Body = {Rsp.seq, static_cast<uint8_t>(Rsp.netFn << 2 | (Rsp.lun & 0x03)), Rsp.cmd,
                Rsp.completionCode};
  Body.insert(Body.end(), Rsp.data.begin(), Rsp.data.end());
  return EncodeMessage(Body);
}

std::string Hex(const Bytes &Data) {
  std::string Text;
  char Digits[4];
  for (size_t Index = 0; Index < Data.size(); ++Index) {
    std::snprintf(Digits, sizeof(Digits), "%02x", Data[Index]);
    if (Index != 0) {
      Text += ' ';
    }
    Text += Digits;
  }
  return Text;
}

// Blanks may separate bytes but not split one: "0318 01" gives 03 18 01, while "3 18" is refused.
// Empty or blank text gives an empty byte string, not a failure.
std::optional<Bytes> ParseHex(const std::string &Text) {
  Bytes Out;
  // The first digit of a pair still waiting for its second; -1 when there is none, since 0 is a
  // valid digit.
  int High = -1;
  for (char C : Text) {
    if (std::isspace(static_cast<unsigned char>(C))) {
      if (High >= 0) {
        return std::nullopt;  // an odd digit before a blank
      }
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(C))) {
      return std::nullopt;
    }
    int Value = std::isdigit(static_cast<unsigned char>(C))
                    ? C - '0'
                    : std::tolower(static_cast<unsigned char>(C)) - 'a' + 10;
    if (High < 0) {
      High = Value;
    } else {
      Out.push_back(static_cast<uint8_t>(High << 4 | Value));
      High = -1;
    }
  }
  if (High >= 0) {
    return std::nullopt;
  }
  return Out;
}

}  // namespace bmc
