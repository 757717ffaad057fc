#include "FirmwareChain/Bmc/ExternLink.h"

namespace bmc {

namespace {

// The KCS response QEMU makes up itself: the request's header turned into a response header,
// and the completion code.
Bytes LocalAnswer(const Bytes &KcsRequest, uint8_t CompletionCode) {
  return {static_cast<uint8_t>(KcsRequest[0] | 0x04), KcsRequest[1], CompletionCode};
}

}  // namespace

KcsDevice::Responder ExternLink::Responder() {
  return
      [this](const Bytes &KcsRequest, uint64_t *DelayUs) { return Exchange(KcsRequest, DelayUs); };
}

std::optional<Bytes> ExternLink::Exchange(const Bytes &KcsRequest, uint64_t *DelayUs) {
  if (KcsRequest.size() < 2) {
    return LocalAnswer({0, 0}, CC_REQUEST_LENGTH);
  }
  if (mBmc == nullptr) {
    *DelayUs = 0;
    return LocalAnswer(KcsRequest, CC_NOT_PRESENT_YET);
  }
  uint8_t Seq = mSeq++;
  Bytes Body = {Seq};
  Body.insert(Body.end(), KcsRequest.begin(), KcsRequest.end());
  Bytes Wire = EncodeMessage(Body);
  mToBmc.push_back(Wire);

  std::optional<Response> Answer;
  for (const Frame &F : mAtBmc.Feed(Wire)) {
    std::optional<Request> Req = ParseRequest(F.bytes);
    if (Req && !F.badEscape) {
      Answer = mBmc->Handle(*Req, mNowMs);
    }
  }
  if (!Answer) {
    *DelayUs = EXTERN_ANSWER_TIMEOUT_US;
    return LocalAnswer(KcsRequest, CC_TIMEOUT);
  }
  Bytes Back = EncodeResponse(*Answer);
  mFromBmc.push_back(Back);
  for (const Frame &F : mAtQemu.Feed(Back)) {
    std::optional<Response> Rsp = ParseResponse(F.bytes);
    // QEMU drops an answer whose sequence number is not the one it waits for.
    if (Rsp && !F.badEscape && Rsp->seq == Seq) {
      Bytes Kcs = {static_cast<uint8_t>(Rsp->netFn << 2 | Rsp->lun), Rsp->cmd, Rsp->completionCode};
      Kcs.insert(Kcs.end(), Rsp->data.begin(), Rsp->data.end());
      return Kcs;
    }
  }
  *DelayUs = EXTERN_ANSWER_TIMEOUT_US;
  return LocalAnswer(KcsRequest, CC_TIMEOUT);
}

}  // namespace bmc
