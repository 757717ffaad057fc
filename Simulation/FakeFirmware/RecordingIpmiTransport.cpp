// An IPMI transport that keeps every request, so tests can check what the driver would have
// sent to the BMC, and answers with whatever status the test chose.
#include "Simulation/FakeFirmware/FakeFirmware.h"
#include "Simulation/FakeFirmware/FakeFirmwareImpl.h"

#include <Guid/ModuleGuids.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace fake {
namespace {

// Live transports, newest last, so a call with a This that is none of them can still be put
// on record (where the test's check of This shows the fault) instead of being lost.
std::vector<RecordingIpmiTransport *> gLiveTransports;

}  // namespace

RecordingIpmiTransport::RecordingIpmiTransport() {
  mRecord.Transport.Signature = 0;
  mRecord.Transport.SendIpmiCommand = &RecordingIpmiTransport::Send;
  mRecord.Owner = this;
  gLiveTransports.push_back(this);
}

RecordingIpmiTransport::~RecordingIpmiTransport() {
  Uninstall();
  gLiveTransports.erase(std::remove(gLiveTransports.begin(), gLiveTransports.end(), this),
                        gLiveTransports.end());
}

EFI_HANDLE RecordingIpmiTransport::Install(Firmware &Fw) {
  Uninstall();
  mHandle = Fw.InstallProtocol(gIpmiTransportProtocolGuid, Transport());
  mInstalledIn = &Fw;
  return mHandle;
}

void RecordingIpmiTransport::Uninstall() {
  if (mInstalledIn != nullptr && Firmware::Impl::IsAlive(mInstalledIn)) {
    mInstalledIn->UninstallProtocol(mHandle, gIpmiTransportProtocolGuid, Transport());
  }
  mInstalledIn = nullptr;
  mHandle = nullptr;
}

EFI_STATUS EFIAPI RecordingIpmiTransport::Send(IPMI_TRANSPORT *This, UINT8 NetFunction, UINT8 Lun,
                                               UINT8 Command, UINT8 *CommandData,
                                               UINT8 CommandDataSize, UINT8 *ResponseData,
                                               UINT8 *ResponseDataSize) {
  RecordingIpmiTransport *Owner = nullptr;
  for (RecordingIpmiTransport *Live : gLiveTransports) {
    if (Live->Transport() == This) {
      Owner = Live;
    }
  }
  if (Owner == nullptr) {
    if (gLiveTransports.empty()) {
      std::fprintf(stderr, "SendIpmiCommand called with no IPMI transport alive\n");
      throw std::logic_error("SendIpmiCommand called with no IPMI transport alive");
    }
    std::fprintf(stderr, "SendIpmiCommand called with an unknown This %p\n",
                 static_cast<void *>(This));
    Owner = gLiveTransports.back();
  }

  Request Req{This, NetFunction,     Lun,          Command,          CommandData,
              {},   CommandDataSize, ResponseData, ResponseDataSize, std::nullopt};
  if (CommandData != nullptr) {
    Req.Bytes.assign(CommandData, CommandData + CommandDataSize);
  }
  if (ResponseDataSize != nullptr) {
    Req.ResponseSize = *ResponseDataSize;
  }
  Owner->mRequests.push_back(std::move(Req));

  if (!Owner->mResponse.empty() && ResponseData != nullptr && ResponseDataSize != nullptr) {
    size_t Count = std::min<size_t>(Owner->mResponse.size(), *ResponseDataSize);
    std::copy_n(Owner->mResponse.begin(), Count, ResponseData);
    *ResponseDataSize = static_cast<UINT8>(Count);
  }
  return Owner->mStatus;
}

}  // namespace fake
