// QEMU's end of the extern link, for host tests that run the whole chain without QEMU: what
// the KCS interface collected becomes a framed request with the next sequence number, the BMC
// takes it through the wire decoder, and its framed answer becomes KCS response bytes again.
// As QEMU does, it answers 0xD2 at once when no BMC is connected, and 0xC3 after 4 s when the
// BMC stays silent.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "FirmwareChain/Bmc/BmcCore.h"
#include "FirmwareChain/Bmc/BmcWire.h"
#include "FirmwareChain/Bmc/KcsDevice.h"

namespace bmc {

constexpr uint64_t EXTERN_ANSWER_TIMEOUT_US = 4'000'000;

class ExternLink {
 public:
  // Bmc null: the chardev has no peer.
  explicit ExternLink(Bmc *Peer) : mBmc(Peer) {}

  KcsDevice::Responder Responder();

  // The frames as they crossed the link, escaped and terminated.
  const std::vector<Bytes> &ToBmc() const { return mToBmc; }
  const std::vector<Bytes> &FromBmc() const { return mFromBmc; }

 private:
  std::optional<Bytes> Exchange(const Bytes &KcsRequest, uint64_t *DelayUs);

  Bmc *mBmc;
  uint8_t mSeq = 0;
  double mNowMs = 0;
  Decoder mAtBmc;
  Decoder mAtQemu;
  std::vector<Bytes> mToBmc;
  std::vector<Bytes> mFromBmc;
};

}  // namespace bmc
