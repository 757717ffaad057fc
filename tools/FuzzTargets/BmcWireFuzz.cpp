// Fuzz target: the byte stream QEMU's ipmi-bmc-extern sends the BMC simulator, cut into
// arbitrary chunks, through the wire decoder, the message parsers and the BMC's answers. The
// input is the stream, a run of one byte of chosen length put into it (so that frames of every
// length around the largest message are near), and the chunking.
//
// An independent model splits the whole stream at its terminators and unescapes each frame.
// Invariants: after every chunk the decoder holds at most one frame's worth of bytes, however
// long the frame without a terminator; its frames are exactly the model's, whatever the
// chunks (kind, bytes, wire, size, bad escape, too long past the largest message); every frame
// it keeps is at most the largest message and, escaped again, gives back its wire bytes; a
// message that parses encodes back to its wire bytes; every log line of an exchange is one line
// of printable ASCII, and the state is valid JSON with every label that was ASCII intact.
#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "FirmwareChain/Bmc/BmcCore.h"
#include "FirmwareChain/Bmc/BmcWire.h"
#include "tools/FuzzTargets/FuzzSupport.h"

namespace {

using bmc::Bytes;
using bmc::Frame;

constexpr size_t LONGEST_RUN = 4 * bmc::MAX_WIRE_BYTES;

bool IsSpecial(uint8_t Byte) {
  return Byte == bmc::MESSAGE_END || Byte == bmc::CONTROL_END || Byte == bmc::ESCAPE;
}

// The model: what each frame of the stream is, read from the framing rules alone.
struct ModelFrame {
  Frame::Kind kind;
  Bytes wire;   // the whole frame, terminator included
  Bytes bytes;  // unescaped
  bool badEscape = false;
};

ModelFrame Unescape(const Bytes &Wire) {
  ModelFrame M;
  M.kind = Wire.back() == bmc::MESSAGE_END ? Frame::Kind::Message : Frame::Kind::Control;
  M.wire = Wire;
  bool Escaped = false;
  for (size_t At = 0; At + 1 < Wire.size(); ++At) {
    uint8_t Byte = Wire[At];
    if (Escaped) {
      uint8_t Plain = static_cast<uint8_t>(Byte & ~bmc::ESCAPED_BIT);
      M.badEscape |= (Byte & bmc::ESCAPED_BIT) == 0 || !IsSpecial(Plain);
      M.bytes.push_back(Plain);
      Escaped = false;
    } else if (Byte == bmc::ESCAPE) {
      Escaped = true;
    } else {
      M.bytes.push_back(Byte);
    }
  }
  M.badEscape |= Escaped;
  return M;
}

// The frames of Stream and what follows the last terminator.
std::vector<ModelFrame> Model(const Bytes &Stream, Bytes *Rest) {
  std::vector<ModelFrame> Frames;
  Bytes Current;
  for (uint8_t Byte : Stream) {
    Current.push_back(Byte);
    if (Byte == bmc::MESSAGE_END || Byte == bmc::CONTROL_END) {
      Frames.push_back(Unescape(Current));
      Current.clear();
    }
  }
  *Rest = Current;
  return Frames;
}

std::string At(size_t Index, const Frame &F) {
  return "frame " + std::to_string(Index) + " [" + bmc::Hex(F.wire) + "]";
}

void CheckFrame(size_t Index, const Frame &F, const ModelFrame &M) {
  FUZZ_CHECK(F.kind == M.kind, At(Index, F));
  FUZZ_CHECK(F.wireSize == M.wire.size(), At(Index, F));
  bool TooLong = M.bytes.size() > bmc::MAX_FRAME_BYTES;
  FUZZ_CHECK(F.tooLong == TooLong,
             At(Index, F) + ", " + std::to_string(M.bytes.size()) + " bytes unescaped");
  FUZZ_CHECK(F.wire.size() <= bmc::MAX_WIRE_BYTES, At(Index, F));
  FUZZ_CHECK(F.bytes.size() <= bmc::MAX_FRAME_BYTES, At(Index, F));
  if (F.tooLong) {
    // Nothing of it kept but the first bytes for the log.
    FUZZ_CHECK(F.bytes.empty(), At(Index, F));
    FUZZ_CHECK(std::equal(F.wire.begin(), F.wire.end(), M.wire.begin()) &&
                   F.wire.size() == std::min(M.wire.size(), bmc::MAX_WIRE_BYTES),
               At(Index, F));
    return;
  }
  FUZZ_CHECK(F.wire == M.wire, At(Index, F));
  FUZZ_CHECK(F.bytes == M.bytes, At(Index, F) + " unescaped [" + bmc::Hex(F.bytes) + "]");
  FUZZ_CHECK(F.badEscape == M.badEscape, At(Index, F));
  if (F.badEscape) return;
  Bytes Again = bmc::Escape(F.bytes);
  Again.push_back(F.wire.back());
  FUZZ_CHECK(Again == F.wire, At(Index, F) + " escapes again to [" + bmc::Hex(Again) + "]");
  if (F.kind != Frame::Kind::Message) return;
  if (std::optional<bmc::Request> Req = bmc::ParseRequest(F.bytes)) {
    FUZZ_CHECK(bmc::EncodeRequest(*Req) == F.wire, At(Index, F) + " as a request");
  }
  if (std::optional<bmc::Response> Rsp = bmc::ParseResponse(F.bytes)) {
    FUZZ_CHECK(bmc::EncodeResponse(*Rsp) == F.wire, At(Index, F) + " as a response");
  }
}

bool PrintableLine(const std::string &Line) {
  return std::all_of(Line.begin(), Line.end(), [](char C) { return C >= 0x20 && C < 0x7F; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider Input(Data, Size);
  uint32_t ChunkSeed = Input.ConsumeIntegral<uint32_t>();
  size_t MaxChunk = Input.ConsumeIntegralInRange<size_t>(1, 700);
  // A run of one byte put into the stream, of any length up to well past the largest frame:
  // lengths right at the bound are one small change of the input away. A run of 0xAA is sent
  // escaped (0xAA 0xBA each), for frames that reach the bound through escapes.
  size_t RunAt = Input.ConsumeIntegral<uint16_t>();
  size_t RunLength = Input.ConsumeIntegralInRange<size_t>(0, LONGEST_RUN);
  uint8_t RunByte = Input.ConsumeIntegral<uint8_t>();
  Bytes Stream = Input.ConsumeRemainingBytes<uint8_t>();
  Bytes Run;
  for (size_t Index = 0; Index < RunLength; ++Index) {
    if (RunByte == bmc::ESCAPE) Run.push_back(bmc::ESCAPE);
    Run.push_back(RunByte == bmc::ESCAPE ? 0xBA : RunByte);
  }
  Stream.insert(Stream.begin() + static_cast<std::ptrdiff_t>(std::min(RunAt, Stream.size())),
                Run.begin(), Run.end());

  bmc::Decoder Chunked;
  std::vector<Frame> Frames;
  size_t Fed = 0;
  while (Fed < Stream.size()) {
    ChunkSeed = ChunkSeed * 1103515245u + 12345u;
    size_t Chunk = std::min(Stream.size() - Fed, 1 + (ChunkSeed >> 8) % MaxChunk);
    for (Frame &F : Chunked.Feed(Stream.data() + Fed, Chunk)) Frames.push_back(std::move(F));
    Fed += Chunk;
    FUZZ_CHECK(Chunked.Held() <= bmc::MAX_FRAME_BYTES + bmc::MAX_WIRE_BYTES,
               std::to_string(Chunked.Held()) + " bytes held");
  }

  Bytes Rest;
  std::vector<ModelFrame> Want = Model(Stream, &Rest);
  FUZZ_CHECK(Frames.size() == Want.size(),
             std::to_string(Frames.size()) + " frames, want " + std::to_string(Want.size()));
  FUZZ_CHECK(Chunked.Pending() == Rest.size(), std::to_string(Chunked.Pending()) + " pending");
  Bytes RestAsFrame = Rest;
  RestAsFrame.push_back(bmc::CONTROL_END);
  FUZZ_CHECK(Chunked.Dropping() == (Unescape(RestAsFrame).bytes.size() > bmc::MAX_FRAME_BYTES),
             "dropping the unfinished frame");
  for (size_t Index = 0; Index < Frames.size(); ++Index)
    CheckFrame(Index, Frames[Index], Want[Index]);

  // The same stream in one piece gives the same frames.
  bmc::Decoder Whole;
  std::vector<Frame> Again = Whole.Feed(Stream);
  FUZZ_CHECK(Again.size() == Frames.size(), "one piece");
  for (size_t Index = 0; Index < Again.size(); ++Index)
    CheckFrame(Index, Again[Index], Want[Index]);

  // The BMC answers what parses; its log lines and its state stay well-formed whatever the
  // labels held.
  bmc::Bmc Bmc;
  std::vector<std::string> AsciiLabels;
  size_t Exchanges = 0;
  for (const Frame &F : Frames) {
    if (F.tooLong || F.badEscape || F.kind != Frame::Kind::Message) continue;
    std::optional<bmc::Request> Req = bmc::ParseRequest(F.bytes);
    if (!Req) continue;
    std::vector<Bytes> Commands;
    Bmc.Handle(*Req, 0, &Commands);
    Exchanges++;
    std::string Line = bmc::Bmc::Describe(Bmc.Log().back());
    FUZZ_CHECK(PrintableLine(Line), "log line " + Line);
    if (Exchanges > 64) break;  // enough to reach every answer; the state grows with each
  }
  nlohmann::json State = nlohmann::json::parse(Bmc.StateJson(), nullptr, false);
  FUZZ_CHECK(!State.is_discarded(), "state is not JSON: " + Bmc.StateJson());
  FUZZ_CHECK(State["exchanges"].size() == Bmc.Log().size(), "exchanges in the state");
  for (size_t Index = 0; Index < Bmc.Log().size(); ++Index) {
    const std::string &Label = Bmc.Log()[Index].label;
    bool Ascii = std::all_of(Label.begin(), Label.end(),
                             [](char C) { return static_cast<unsigned char>(C) < 0x80; });
    if (Ascii) {
      FUZZ_CHECK(State["exchanges"][Index]["label"] == Label,
                 "label " + bmc::Hex(Bytes(Label.begin(), Label.end())));
    }
  }
  return 0;
}
