// The byte stream between QEMU's ipmi-bmc-extern device and an external BMC.
//
// Two kinds of frame share one stream. A message ends with 0xA0 and carries
//   request   seq, NetFn << 2 | LUN, Cmd, data..., checksum
//   response  seq, (NetFn | 1) << 2 | LUN, Cmd, completion code, data..., checksum
// where the checksum makes the sum of every byte from seq through itself 0 mod 256. A control
// command ends with 0xA1 and carries a command byte and its arguments: QEMU sends FF 01
// (version 1) and 08 caps (capabilities) when the link comes up; the BMC sends 03 (power off)
// or 04 (reset). Inside a frame 0xA0, 0xA1 and 0xAA are sent as 0xAA followed by the byte with
// bit 4 set.
//
// QEMU holds at most 300 bytes of IPMI message (NetFn/LUN, Cmd, the completion code of a
// response, data) and adds seq and the checksum on the link, so no legal frame carries more than
// 302 bytes once unescaped. Anything longer is not a message: the decoder keeps none of it and
// starts again after the next terminator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bmc {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t MESSAGE_END = 0xA0;
constexpr uint8_t CONTROL_END = 0xA1;
constexpr uint8_t ESCAPE = 0xAA;
constexpr uint8_t ESCAPED_BIT = 0x10;

// The largest IPMI message QEMU's ipmi-bmc-extern takes or sends.
constexpr size_t MAX_IPMI_MESSAGE = 300;
// The largest frame on the link, unescaped, without the terminator: seq, the message, checksum.
constexpr size_t MAX_FRAME_BYTES = MAX_IPMI_MESSAGE + 2;
// The same frame as it crosses the link: every byte escaped, a dangling escape, the terminator.
constexpr size_t MAX_WIRE_BYTES = 2 * MAX_FRAME_BYTES + 2;

// Control commands on the link.
constexpr uint8_t CONTROL_POWER_OFF = 0x03;
constexpr uint8_t CONTROL_RESET = 0x04;
constexpr uint8_t CONTROL_CAPABILITIES = 0x08;
constexpr uint8_t CONTROL_VERSION = 0xFF;

// The byte that makes the sum of Body and itself 0 mod 256.
uint8_t Checksum(const Bytes &Body);

// Body with 0xA0, 0xA1 and 0xAA escaped.
Bytes Escape(const Bytes &Body);

// A message frame: Body (seq through the last data byte), its checksum, escaped, then 0xA0.
Bytes EncodeMessage(const Bytes &Body);
// A control frame: the command and its arguments, escaped, then 0xA1.
Bytes EncodeControl(const Bytes &Command);

struct Frame {
  enum class Kind { Message, Control };
  Kind kind = Kind::Message;
  Bytes bytes;             // unescaped, without the terminator; empty when tooLong
  Bytes wire;              // as it arrived: escaped, with the terminator; when tooLong only its
                           // first MAX_WIRE_BYTES bytes
  size_t wireSize = 0;     // every byte it took on the link, the terminator included
  bool badEscape = false;  // 0xAA followed by something other than an escaped special byte
  bool tooLong = false;    // more than MAX_FRAME_BYTES unescaped: dropped
};

// Splits a stream into frames. Bytes may arrive in any chunks; a frame is returned once its
// terminator has arrived. It never holds more than one frame's worth of bytes: past
// MAX_FRAME_BYTES it only counts until the next terminator, and returns that frame as tooLong.
class Decoder {
 public:
  std::vector<Frame> Feed(const uint8_t *Data, size_t Size);
  std::vector<Frame> Feed(const Bytes &Data) { return Feed(Data.data(), Data.size()); }
  // Bytes received after the last terminator (all of them, also those of a frame too long to
  // keep).
  size_t Pending() const { return mWireSize; }
  // The bytes it holds for the unfinished frame: at most MAX_FRAME_BYTES + MAX_WIRE_BYTES.
  size_t Held() const { return mPending.size() + mWire.size(); }
  // The unfinished frame is already longer than any message.
  bool Dropping() const { return mTooLong; }

 private:
  Bytes mPending;
  Bytes mWire;
  size_t mWireSize = 0;
  bool mEscaped = false;
  bool mBadEscape = false;
  bool mTooLong = false;
};

struct Request {
  uint8_t seq = 0;
  uint8_t netFn = 0;
  uint8_t lun = 0;
  uint8_t cmd = 0;
  Bytes data;
};

struct Response {
  uint8_t seq = 0;
  uint8_t netFn = 0;  // the response's own NetFn: the request's with bit 0 set
  uint8_t lun = 0;
  uint8_t cmd = 0;
  uint8_t completionCode = 0;
  Bytes data;
};

// A request message (frame bytes without the terminator): at least seq, NetFn/LUN, Cmd and
// the checksum, with a checksum that holds. On failure Why says what was wrong.
std::optional<Request> ParseRequest(const Bytes &Frame, std::string *Why = nullptr);
// A response message, as QEMU takes it: at least five bytes and a checksum that holds.
std::optional<Response> ParseResponse(const Bytes &Frame, std::string *Why = nullptr);

// The answer to Req with the given completion code and data: same seq, LUN and command, the
// NetFn with bit 0 set.
Response AnswerTo(const Request &Req, uint8_t CompletionCode, Bytes Data = {});

Bytes EncodeRequest(const Request &Req);
Bytes EncodeResponse(const Response &Rsp);

// "03 18 01" style text of a byte string.
std::string Hex(const Bytes &Data);
std::optional<Bytes> ParseHex(const std::string &Text);

}  // namespace bmc
