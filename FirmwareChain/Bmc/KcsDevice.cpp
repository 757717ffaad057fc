/*
 * Plays the BMC half of a KCS exchange as a state machine that moves only when the host touches a
 * port or stalls. Each such call advances the simulated clock and then lets Settle do what has
 * fallen due: take the waiting input byte, or start a response. A taken byte goes to TakeCommand
 * or TakeData, which change the state, gather the request and, on its last byte, call the
 * responder. Bytes for the host leave through Output, which sets OBF.
 */
#include "FirmwareChain/Bmc/KcsDevice.h"

namespace bmc {

namespace {

constexpr uint8_t ABSENT_READ = 0xFF;
constexpr uint8_t DUMMY_BYTE = 0x00;

// Context is the device pointer that PortIo stores, so the KCS_PORT_IO must not be used after that
// KcsDevice is gone.
UINT8 PortRead(VOID *Context, UINT16 Port) { return static_cast<KcsDevice *>(Context)->Read(Port); }
void PortWrite(VOID *Context, UINT16 Port, UINT8 Value) {
  static_cast<KcsDevice *>(Context)->Write(Port, Value);
}
void PortStall(VOID *Context, UINT32 Microseconds) {
  static_cast<KcsDevice *>(Context)->Stall(Microseconds);
}

}  // namespace

KcsDevice::KcsDevice(uint16_t DataPort) : mDataPort(DataPort) {}

KCS_PORT_IO KcsDevice::PortIo() { return KCS_PORT_IO{this, PortRead, PortWrite, PortStall}; }

KCS_INTERFACE KcsDevice::Interface(uint32_t WaitLimitUs) {
  return KCS_INTERFACE{PortIo(), mDataPort, static_cast<uint16_t>(mDataPort + 1), WaitLimitUs,
                       KCS_DEFAULT_POLL_INTERVAL_US};
}

void KcsDevice::ClearFaults() {
  mAbsent = false;
  mIbfStuck = false;
  mFailAt.reset();
  mTakeDelayUs = 0;
  mAnswerDelayUs = 0;
  // With the delay and the stuck flag gone, a byte still waiting behind IBF is taken here, not at
  // the next access.
  Settle();
}

uint8_t KcsDevice::StatusRegister() const {
  return static_cast<uint8_t>(static_cast<uint8_t>(mState) << KCS_STATUS_STATE_SHIFT |
                              (mIbf ? KCS_STATUS_IBF : 0) | (mObf ? KCS_STATUS_OBF : 0));
}

void KcsDevice::Record(bool Write, const char *Reg, uint8_t Value) {
  mTrace.push_back(Access{Write, Reg, Value, mNowUs});
}

uint8_t KcsDevice::Read(uint16_t Port) {
  // Time passes even when nothing answers, so polling an absent device still moves the clock.
  mNowUs += 1;
  if (mAbsent || (Port != mDataPort && Port != mDataPort + 1)) {
    return ABSENT_READ;
  }
  Settle();
  if (Port == mDataPort) {
    uint8_t Value = mOutput;
    // Only the full flag drops; mOutput keeps its value, so reading again without new output
    // returns the same byte.
    mObf = false;
    Record(false, "DATA_OUT", Value);
    return Value;
  }
  uint8_t Status = StatusRegister();
  Record(false, "STATUS", Status);
  return Status;
}

void KcsDevice::Write(uint16_t Port, uint8_t Value) {
  mNowUs += 1;
  if (mAbsent || (Port != mDataPort && Port != mDataPort + 1)) {
    return;
  }
  // Gives an earlier byte whose take delay has run out its turn before the new one overwrites it.
  Settle();
  bool Command = Port != mDataPort;
  Record(true, Command ? "CMD" : "DATA_IN", Value);
  // The write is in the trace but has no effect while the last request byte is held.
  if (mHolding) {
    return;
  }
  // A write over a byte the BMC has not taken yet replaces it, as the input register does.
  mInput = Value;
  mInputIsCommand = Command;
  mIbf = true;
  mInputAtUs = mNowUs;
  Settle();
}

void KcsDevice::Stall(uint32_t Microseconds) {
  mNowUs += Microseconds;
  Settle();
}

void KcsDevice::Settle() {
  // While holding, nothing else moves; if the responder stayed silent, IBF stays set.
  if (mHolding) {
    if (!mResponse || mNowUs < mResponseDueUs) {
      return;
    }
    mHolding = false;
    mIbf = false;
    mState = KCS_STATE::Read;
  }
  // With a take delay of 5, a byte written at 10 is taken by the first Settle at 15 or later.
  if (mIbf && !mIbfStuck && mNowUs >= mInputAtUs + mTakeDelayUs) {
    TakeInput();
  }
  // Comes after TakeInput so that a request completed just now, with no delay, has its first byte
  // out in the same call.
  if (mResponse && !mResponseStarted && mState == KCS_STATE::Read && mNowUs >= mResponseDueUs) {
    mResponseStarted = true;
    mResponseAt = 0;
    if (mResponse->empty()) {
      mState = KCS_STATE::Idle;
      Output(DUMMY_BYTE);
      mResponse.reset();
    } else {
      Output((*mResponse)[mResponseAt++]);
    }
  }
}

void KcsDevice::Output(uint8_t Value) {
  mOutput = Value;
  mObf = true;
}

void KcsDevice::EnterError(uint8_t Code) {
  mState = KCS_STATE::Error;
  mErrorCode = Code;
  mRequest.clear();
  mLastByteNext = false;
  mResponse.reset();
}

void KcsDevice::TakeInput() {
  // Cleared before the dispatch, because TakeData may set it again to hold the last byte.
  mIbf = false;
  if (mInputIsCommand) {
    TakeCommand(mInput);
  } else {
    TakeData(mInput);
  }
}

void KcsDevice::TakeCommand(uint8_t Value) {
  switch (Value) {
    case KCS_CONTROL_GET_STATUS_ABORT:
      // Any state: drop the transfer and wait for the data byte that asks for the status.
      mAborts++;
      // A code left by an earlier error survives the abort, so the host reads the original cause.
      if (mState != KCS_STATE::Error) {
        mErrorCode = KCS_ABORTED_BY_COMMAND;
      }
      mState = KCS_STATE::Write;
      mAbort = Abort::AwaitingData;
      mRequest.clear();
      mLastByteNext = false;
      mResponse.reset();
      break;
    case KCS_CONTROL_WRITE_START:
      if (mState == KCS_STATE::Error) {
        return;  // only an abort leaves the error state
      }
      mState = KCS_STATE::Write;
      mAbort = Abort::None;
      mRequest.clear();
      mLastByteNext = false;
      mResponse.reset();
      if (mStatusByteOnWrite) Output(KCS_NO_ERROR);
      break;
    case KCS_CONTROL_WRITE_END:
      // An abort also waits in the Write state, so the state alone does not prove that a request
      // is open.
      if (mState != KCS_STATE::Write || mAbort != Abort::None) {
        EnterError(KCS_ILLEGAL_CONTROL_CODE);
        return;
      }
      mLastByteNext = true;
      if (mStatusByteOnWrite) Output(KCS_NO_ERROR);
      break;
    default:
      EnterError(KCS_ILLEGAL_CONTROL_CODE);
      break;
  }
}

void KcsDevice::TakeData(uint8_t Value) {
  switch (mState) {
    case KCS_STATE::Write:
      // The value of this byte is ignored; its arrival releases the status code, which is then
      // reset.
      if (mAbort == Abort::AwaitingData) {
        mState = KCS_STATE::Read;
        mAbort = Abort::StatusOut;
        Output(mErrorCode);
        mErrorCode = KCS_NO_ERROR;
        return;
      }
      // With index 2, bytes 0 and 1 are stored and the third causes the error, in later requests
      // too until ClearFaults.
      if (mFailAt && mRequest.size() == *mFailAt) {
        EnterError(KCS_UNSPECIFIED_ERROR);
        return;
      }
      mRequest.push_back(Value);
      if (!mLastByteNext) {
        if (mStatusByteOnWrite) Output(KCS_NO_ERROR);
        return;
      }
      mLastByteNext = false;
      mState = mHoldLastByte ? KCS_STATE::Write : KCS_STATE::Read;
      mRequests.push_back(mRequest);
      {
        uint64_t Delay = mAnswerDelayUs;
        std::optional<Bytes> Answer =
            mResponder ? mResponder(mRequest, &Delay) : std::optional<Bytes>();
        mResponse = std::move(Answer);
        mResponseDueUs = mNowUs + Delay;
        mResponseStarted = false;
      }
      // If the answer is already due, the nested Settle ends the hold at once. Otherwise the state
      // stays Write, which keeps the outer Settle from starting the response early.
      if (mHoldLastByte) {
        mHolding = true;
        mIbf = true;
        Settle();
      }
      return;
    case KCS_STATE::Read:
      if (Value != KCS_CONTROL_READ) {
        EnterError(KCS_ILLEGAL_CONTROL_CODE);
        return;
      }
      if (mAbort == Abort::StatusOut) {
        mAbort = Abort::None;
        mState = KCS_STATE::Idle;
        Output(DUMMY_BYTE);
        return;
      }
      if (!mResponse || !mResponseStarted) {
        EnterError(KCS_ILLEGAL_CONTROL_CODE);  // acknowledged a byte it was never given
        return;
      }
      // For a three-byte response, Settle puts out byte 0, two READs bring bytes 1 and 2, and the
      // third READ brings the dummy byte and Idle.
      if (mResponseAt < mResponse->size()) {
        Output((*mResponse)[mResponseAt++]);
      } else {
        mState = KCS_STATE::Idle;
        mResponse.reset();
        Output(DUMMY_BYTE);
      }
      return;
    case KCS_STATE::Idle:
      EnterError(KCS_ILLEGAL_CONTROL_CODE);
      return;
    case KCS_STATE::Error:
      return;
  }
}

}  // namespace bmc
