// The BMC side of a KCS system interface, register by register, for host tests of the
// transport. It behaves as a KCS BMC does: the host's writes set IBF until the BMC has taken
// them, the state bits follow the write and read phases, response bytes come out one READ
// acknowledgement at a time, a dummy byte closes every response, and GET_STATUS/ABORT works
// from any state. Time is simulated: 1 us per port access, plus whatever the host stalls.
//
// Bus face: Read/Write on the data port and the status/command port, Stall, and PortIo() for
// the transport's KCS_PORT_IO. Test face: the responder behind the interface, delays, faults
// (no device, IBF stuck, the error state at a chosen request byte, a stray status byte on each
// write step), and what happened (requests received, the state, every access in order).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FirmwareChain/Bmc/BmcWire.h"
#include "FirmwareChain/KcsTransport/KcsHost.h"
#include "FirmwareChain/KcsTransport/KcsRegisters.h"

namespace bmc {

// KCS status codes the BMC reports during an abort.
constexpr uint8_t KCS_NO_ERROR = 0x00;
constexpr uint8_t KCS_ABORTED_BY_COMMAND = 0x01;
constexpr uint8_t KCS_ILLEGAL_CONTROL_CODE = 0x02;
constexpr uint8_t KCS_UNSPECIFIED_ERROR = 0xFF;

class KcsDevice {
 public:
  // What the BMC does with a complete request ([NetFn << 2 | LUN][Cmd][data...]): the response
  // ([(NetFn | 1) << 2 | LUN][Cmd][completion code][data...]), or nothing to stay silent.
  // It may set *DelayUs to the time this answer takes, in place of the device's answer delay.
  using Responder = std::function<std::optional<Bytes>(const Bytes &Request, uint64_t *DelayUs)>;

  struct Access {
    bool write = false;
    std::string reg;  // "STATUS", "CMD", "DATA_IN" (host writes data), "DATA_OUT" (host reads)
    uint8_t value = 0;
    uint64_t atUs = 0;
  };

  explicit KcsDevice(uint16_t DataPort = KCS_DEFAULT_DATA_PORT);

  // ---- bus face
  uint8_t Read(uint16_t Port);
  void Write(uint16_t Port, uint8_t Value);
  void Stall(uint32_t Microseconds);
  // Port access and stalls routed to this device, with the given wait limit.
  KCS_INTERFACE Interface(uint32_t WaitLimitUs = KCS_DEFAULT_WAIT_LIMIT_US);
  KCS_PORT_IO PortIo();

  // ---- test face
  void SetResponder(Responder R) { mResponder = std::move(R); }
  void SetAnswerDelayUs(uint64_t Us) { mAnswerDelayUs = Us; }
  void SetTakeDelayUs(uint64_t Us) { mTakeDelayUs = Us; }
  void SetAbsent(bool Absent) { mAbsent = Absent; }
  void SetIbfStuck(bool Stuck) { mIbfStuck = Stuck; }
  // The BMC goes to the error state when the Index-th request byte (from 0) arrives.
  void FailAtRequestByte(size_t Index) { mFailAt = Index; }
  // The BMC leaves a status byte in the output register after each byte it takes in the write
  // state, as some controllers do; the host must clear it.
  void SetStatusByteOnWrite(bool On) { mStatusByteOnWrite = On; }
  // As QEMU's isa-ipmi-kcs does: the last request byte is not taken (IBF stays set, the state
  // stays write) until the answer is there, and whatever the host writes meanwhile, an abort
  // included, is lost.
  void SetHoldLastByteUntilAnswer(bool On) { mHoldLastByte = On; }

  // Back to a well-behaved BMC, whatever state the interface is in.
  void ClearFaults();

  KCS_STATE State() const { return mState; }
  uint8_t StatusRegister() const;
  bool OutputFull() const { return mObf; }
  const std::vector<Bytes> &Requests() const { return mRequests; }
  const std::vector<Access> &Trace() const { return mTrace; }
  void ClearTrace() { mTrace.clear(); }
  size_t Aborts() const { return mAborts; }
  uint64_t NowUs() const { return mNowUs; }

 private:
  enum class Abort : uint8_t { None, AwaitingData, StatusOut };

  void Settle();     // lets the BMC act on whatever is due by now
  void TakeInput();  // the BMC takes the byte in the input register
  void TakeCommand(uint8_t Value);
  void TakeData(uint8_t Value);
  void Output(uint8_t Value);
  void EnterError(uint8_t Code);
  void Record(bool Write, const char *Reg, uint8_t Value);

  uint16_t mDataPort;
  uint64_t mNowUs = 0;

  KCS_STATE mState = KCS_STATE::Idle;
  bool mIbf = false;
  bool mObf = false;
  bool mInputIsCommand = false;
  uint8_t mInput = 0;
  uint8_t mOutput = 0;
  uint64_t mInputAtUs = 0;

  Bytes mRequest;
  bool mLastByteNext = false;
  Abort mAbort = Abort::None;
  uint8_t mErrorCode = KCS_NO_ERROR;

  std::optional<Bytes> mResponse;  // set while a response is owed or being read
  size_t mResponseAt = 0;          // next byte to put out
  uint64_t mResponseDueUs = 0;
  bool mResponseStarted = false;

  Responder mResponder;
  uint64_t mAnswerDelayUs = 0;
  uint64_t mTakeDelayUs = 0;
  bool mAbsent = false;
  bool mIbfStuck = false;
  std::optional<size_t> mFailAt;
  bool mStatusByteOnWrite = false;
  bool mHoldLastByte = false;
  bool mHolding = false;  // holding the last request byte until the answer is due

  std::vector<Bytes> mRequests;
  std::vector<Access> mTrace;
  size_t mAborts = 0;
};

}  // namespace bmc
