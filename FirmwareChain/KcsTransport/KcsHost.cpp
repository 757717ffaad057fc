#include "FirmwareChain/KcsTransport/KcsHost.h"

#include "FirmwareChain/KcsTransport/KcsRegisters.h"

namespace {

class KCS_SESSION {
 public:
  KCS_SESSION(const KCS_INTERFACE &Kcs, KCS_TRANSFER_RESULT &Result) : mKcs(Kcs), mResult(Result) {}

  UINT8 ReadStatus() {
    mResult.LastStatus = mKcs.Io.Read8(mKcs.Io.Context, mKcs.StatusPort);
    return mResult.LastStatus;
  }
  // Reading the output register empties it: the status last read no longer shows OBF.
  UINT8 ReadData() {
    mResult.LastStatus &= static_cast<UINT8>(~KCS_STATUS_OBF);
    return mKcs.Io.Read8(mKcs.Io.Context, mKcs.DataPort);
  }
  void WriteData(UINT8 Value) { mKcs.Io.Write8(mKcs.Io.Context, mKcs.DataPort, Value); }
  void WriteCommand(UINT8 Value) { mKcs.Io.Write8(mKcs.Io.Context, mKcs.StatusPort, Value); }

  // Polls until the BMC has taken the last byte written. A missing interface reads 0xFF, IBF
  // set for ever, which is why every wait has a limit.
  bool WaitInputEmpty() { return WaitFor(KCS_STATUS_IBF, 0); }
  // Polls until the BMC has put a byte in the output register; the status just read may
  // already show it.
  bool WaitOutputFull() {
    return (mResult.LastStatus & KCS_STATUS_OBF) != 0 || WaitFor(KCS_STATUS_OBF, KCS_STATUS_OBF);
  }

  // A byte the BMC left in the output register (a status code after a write, or a stale
  // response) would read as the first byte of what follows; take it out of the way. The
  // status read by the wait before this tells whether there is one.
  void ClearOutput() {
    if ((mResult.LastStatus & KCS_STATUS_OBF) != 0) {
      ReadData();
    }
  }

  KCS_STATE State() const { return KcsStateOf(mResult.LastStatus); }

 private:
  bool WaitFor(UINT8 Mask, UINT8 Want) {
    UINT32 Waited = 0;
    for (;;) {
      if ((ReadStatus() & Mask) == Want) {
        return true;
      }
      if (Waited >= mKcs.WaitLimitUs) {
        return false;
      }
      UINT32 Step = mKcs.PollIntervalUs != 0 ? mKcs.PollIntervalUs : 1;
      mKcs.Io.Stall(mKcs.Io.Context, Step);
      Waited += Step;
      mResult.WaitedUs += Step;
    }
  }

  const KCS_INTERFACE &mKcs;
  KCS_TRANSFER_RESULT &mResult;
};

EFI_STATUS Fail(KCS_TRANSFER_RESULT &Result, KCS_STEP Step, EFI_STATUS Status) {
  Result.FailedAt = Step;
  Result.Status = Status;
  return Status;
}

// After a request byte or a control code the BMC must have taken it and still be in the write
// state; it clears a status byte it may have left, so the next write is not mistaken for a
// read acknowledgement.
EFI_STATUS AfterWrite(KCS_SESSION &Session, KCS_TRANSFER_RESULT &Result, KCS_STEP Step) {
  if (!Session.WaitInputEmpty()) {
    return Fail(Result, Step, EFI_TIMEOUT);
  }
  if (Session.State() != KCS_STATE::Write) {
    return Fail(Result, Step, EFI_DEVICE_ERROR);
  }
  Session.ClearOutput();
  return EFI_SUCCESS;
}

bool Abort(KCS_SESSION &Session, bool InputStuck, UINT8 *Code);

EFI_STATUS WritePhase(KCS_SESSION &Session, KCS_TRANSFER_RESULT &Result, const UINT8 *Request,
                      UINTN RequestSize) {
  if (!Session.WaitInputEmpty()) {
    return Fail(Result, KCS_STEP::WaitReady, EFI_TIMEOUT);
  }
  // Left over from an earlier transfer (a response that came after its requester gave up, or
  // an error): WRITE_START is only defined from idle, so bring the interface back there first.
  if (Session.State() != KCS_STATE::Idle) {
    Result.Recovered = true;
    if (!Abort(Session, false, &Result.RecoveryCode)) {
      return Fail(Result, KCS_STEP::WaitReady, EFI_DEVICE_ERROR);
    }
  }
  Session.ClearOutput();

  Session.WriteCommand(KCS_CONTROL_WRITE_START);
  EFI_STATUS Status = AfterWrite(Session, Result, KCS_STEP::WriteStart);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Index = 0; Index + 1 < RequestSize; Index++) {
    Session.WriteData(Request[Index]);
    Status = AfterWrite(Session, Result, KCS_STEP::WriteData);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  // WRITE_END announces that the next data byte is the last; the BMC leaves the write state
  // once it has taken that byte.
  Session.WriteCommand(KCS_CONTROL_WRITE_END);
  Status = AfterWrite(Session, Result, KCS_STEP::WriteEnd);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Session.WriteData(Request[RequestSize - 1]);
  return EFI_SUCCESS;
}

EFI_STATUS ReadPhase(KCS_SESSION &Session, KCS_TRANSFER_RESULT &Result, UINT8 *Response,
                     UINTN Capacity) {
  for (;;) {
    KCS_STEP Step = Result.Received == 0 ? KCS_STEP::ReadPhase : KCS_STEP::ReadByte;
    if (!Session.WaitInputEmpty()) {
      return Fail(Result, Step, EFI_TIMEOUT);
    }
    if (Session.State() == KCS_STATE::Idle) {
      // The response is complete; the BMC still puts a dummy byte out to close it.
      if (!Session.WaitOutputFull()) {
        return Fail(Result, KCS_STEP::ReadEnd, EFI_TIMEOUT);
      }
      Session.ReadData();
      return EFI_SUCCESS;
    }
    if (Session.State() != KCS_STATE::Read) {
      return Fail(Result, Step, EFI_DEVICE_ERROR);
    }
    if (Result.Received == KCS_MAX_RESPONSE_BYTES) {
      return Fail(Result, KCS_STEP::Overrun, EFI_DEVICE_ERROR);
    }
    if (!Session.WaitOutputFull()) {
      return Fail(Result, Step, EFI_TIMEOUT);
    }
    UINT8 Byte = Session.ReadData();
    if (Result.Received < Capacity) {
      Response[Result.Received] = Byte;
    }
    Result.Received++;
    Session.WriteData(KCS_CONTROL_READ);
  }
}

// Brings the interface out of an error or an interrupted transfer: GET_STATUS/ABORT, a zero
// data byte, then the BMC's status code and the dummy byte that leaves it idle. The command
// register reaches the BMC even while it holds IBF (a BMC that never takes the last request
// byte holds it for as long as it thinks), so after a wait for IBF that already timed out the
// abort goes out at once rather than after another futile wait.
// Returns true when the interface answered and is idle again; *Code gets its status code.
bool Abort(KCS_SESSION &Session, bool InputStuck, UINT8 *Code) {
  if (!InputStuck) {
    Session.WaitInputEmpty();
  }
  Session.WriteCommand(KCS_CONTROL_GET_STATUS_ABORT);
  if (!Session.WaitInputEmpty()) {
    return false;
  }
  Session.ClearOutput();
  Session.WriteData(KCS_ABORT_DATA_BYTE);
  if (!Session.WaitInputEmpty() || Session.State() != KCS_STATE::Read ||
      !Session.WaitOutputFull()) {
    return false;
  }
  *Code = Session.ReadData();
  Session.WriteData(KCS_CONTROL_READ);
  if (!Session.WaitInputEmpty() || Session.State() != KCS_STATE::Idle ||
      !Session.WaitOutputFull()) {
    return false;
  }
  Session.ReadData();
  return true;
}

}  // namespace

KCS_TRANSFER_RESULT KcsTransfer(const KCS_INTERFACE &Kcs, const UINT8 *Request, UINTN RequestSize,
                                UINT8 *Response, UINTN Capacity) {
  KCS_TRANSFER_RESULT Result = {};
  Result.Status = EFI_SUCCESS;
  if (Request == nullptr || RequestSize < 2 || (Response == nullptr && Capacity != 0)) {
    Result.Status = EFI_INVALID_PARAMETER;
    return Result;
  }
  KCS_SESSION Session(Kcs, Result);
  EFI_STATUS Status = WritePhase(Session, Result, Request, RequestSize);
  if (!EFI_ERROR(Status)) {
    Status = ReadPhase(Session, Result, Response, Capacity);
  }
  if (EFI_ERROR(Status)) {
    Result.Aborted = true;
    bool InputStuck = Status == EFI_TIMEOUT && (Result.LastStatus & KCS_STATUS_IBF) != 0;
    Result.AbortCompleted = Abort(Session, InputStuck, &Result.AbortCode);
  }
  return Result;
}
