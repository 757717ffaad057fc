#include "tools/QuorvelSim/KcsExchange.h"

#include <cstdio>
#include <vector>

#include "FirmwareChain/Bmc/BmcCore.h"
#include "FirmwareChain/Bmc/KcsDevice.h"
#include "FirmwareChain/KcsTransport/KcsIpmiTransport.h"
#include "Simulation/FakeFirmware/FakeFirmware.h"
#include "tools/QuorvelSim/HexText.h"

namespace qsim {
namespace {

constexpr uint64_t NS_PER_US = 1000;
constexpr uint8_t CC_UNSPECIFIED_ERROR = 0xFF;
// How quickly the BMC's firmware reacts: it takes a byte from the input register a few
// microseconds after the host wrote it (so IBF is seen set, as on a real controller), and has
// its answer ready a while after the last request byte. Both stay far inside the transport's
// wait limit, so they change the exchange's length, not its outcome.
constexpr uint64_t BMC_TAKE_DELAY_US = 3;
constexpr uint64_t BMC_ANSWER_DELAY_US = 200;

// The port face of the KCS device, sampled after every access: the status register and C/D
// as the interface holds them once the access has acted.
class SampledPorts {
 public:
  SampledPorts(bmc::KcsDevice &Device, uint64_t StartNs, Recording &Into)
      : mDevice(Device), mStartUs(Device.NowUs()), mStartNs(StartNs), mInto(Into) {}

  KCS_PORT_IO PortIo() { return KCS_PORT_IO{this, Read8, Write8, Stall}; }
  uint64_t NowNs() const { return mStartNs + (mDevice.NowUs() - mStartUs) * NS_PER_US; }

 private:
  static SampledPorts &Of(VOID *Context) { return *static_cast<SampledPorts *>(Context); }

  static UINT8 Read8(VOID *Context, UINT16 Port) {
    SampledPorts &P = Of(Context);
    const UINT8 Value = P.mDevice.Read(Port);
    P.Sample(
        Port == KCS_DEFAULT_DATA_PORT ? KcsSample::What::DataRead : KcsSample::What::StatusRead,
        Value);
    return Value;
  }
  static void Write8(VOID *Context, UINT16 Port, UINT8 Value) {
    SampledPorts &P = Of(Context);
    P.mDevice.Write(Port, Value);
    // C/D latches which register the host wrote last: the BMC reads it to tell a control
    // code from a data byte.
    P.mCommandLast = Port != KCS_DEFAULT_DATA_PORT;
    P.Sample(P.mCommandLast ? KcsSample::What::CommandWrite : KcsSample::What::DataWrite, Value);
  }
  static void Stall(VOID *Context, UINT32 Microseconds) {
    SampledPorts &P = Of(Context);
    P.mDevice.Stall(Microseconds);
    P.Sample(KcsSample::What::Stall, 0);
  }

  // A status read or a stall that finds the interface as it was adds nothing: a BMC that does
  // not answer is polled for seconds.
  void Sample(KcsSample::What Access, UINT8 Value) {
    const UINT8 Status = mDevice.StatusRegister();
    const bool Moved = Access != KcsSample::What::StatusRead && Access != KcsSample::What::Stall;
    if (!Moved && mSampled && Status == mLastStatus) return;
    mInto.AddKcsSample({NowNs(), Access, Value, Status, mCommandLast});
    mSampled = true;
    mLastStatus = Status;
  }

  bmc::KcsDevice &mDevice;
  uint64_t mStartUs;
  uint64_t mStartNs;
  Recording &mInto;
  bool mCommandLast = false;
  bool mSampled = false;
  UINT8 mLastStatus = 0;
};

}  // namespace

uint64_t RecordKcsExchange(const KcsRequest &Request, EFI_STATUS ScenarioStatus, uint64_t StartNs,
                           Recording &Into) {
  bmc::Bmc Bmc;
  if (ScenarioStatus == EFI_DEVICE_ERROR) {
    Bmc.AddFault({bmc::FaultMode::CompletionCode, CC_UNSPECIFIED_ERROR, {}, {}, false});
  } else if (ScenarioStatus == EFI_TIMEOUT) {
    Bmc.AddFault({bmc::FaultMode::NoAnswer, 0, {}, {}, false});
  }
  bmc::KcsDevice Device(KCS_DEFAULT_DATA_PORT);
  Device.SetTakeDelayUs(BMC_TAKE_DELAY_US);
  Device.SetAnswerDelayUs(BMC_ANSWER_DELAY_US);
  Device.SetResponder([&Bmc](const bmc::Bytes &Bytes, uint64_t *) -> std::optional<bmc::Bytes> {
    bmc::Request Req;
    Req.netFn = uint8_t(Bytes[0] >> 2);
    Req.lun = uint8_t(Bytes[0] & 3);
    Req.cmd = Bytes[1];
    Req.data.assign(Bytes.begin() + 2, Bytes.end());
    const std::optional<bmc::Response> Answer = Bmc.Handle(Req, 0);
    if (!Answer) return std::nullopt;
    bmc::Bytes Out = {uint8_t(Answer->netFn << 2 | Answer->lun), Answer->cmd,
                      Answer->completionCode};
    Out.insert(Out.end(), Answer->data.begin(), Answer->data.end());
    return Out;
  });

  SampledPorts Ports(Device, StartNs, Into);
  KCS_IPMI_TRANSPORT Transport;
  KcsIpmiTransportInitialize(&Transport, Ports.PortIo(), KCS_DEFAULT_DATA_PORT,
                             KCS_DEFAULT_WAIT_LIMIT_US);
  // The driver's buffers are not touched: the exchange gets copies.
  std::vector<UINT8> Data(Request.Data, Request.Data + (Request.Data ? Request.DataSize : 0));
  std::vector<UINT8> Response(Request.ResponseCapacity.value_or(0) + 1u);
  UINT8 ResponseSize = Request.ResponseCapacity.value_or(0);
  const EFI_STATUS Status =
      KcsSendIpmiCommand(&Transport.Transport, Request.NetFunction, Request.Lun, Request.Command,
                         Request.Data == nullptr ? nullptr : Data.data(), Request.DataSize,
                         Response.data(), Request.ResponseCapacity ? &ResponseSize : nullptr);

  KcsExchangeRecord Exchange;
  Exchange.StartNs = StartNs;
  Exchange.EndNs = Ports.NowNs();
  Exchange.Request = "NetFn " + Hex(Request.NetFunction, 2) + " Cmd " + Hex(Request.Command, 2) +
                     ", " + std::to_string(Request.DataSize) + " bytes";
  Exchange.KcsStatus = fake::StatusName(Status);
  Exchange.ScenarioStatus = fake::StatusName(ScenarioStatus);
  if (Transport.Last.Responded) Exchange.CompletionCode = Transport.Last.CompletionCode;
  if (Status != ScenarioStatus) {
    Exchange.Note = "a KCS interface gives " + Exchange.KcsStatus + " where the scenario's " +
                    "transport returns " + Exchange.ScenarioStatus;
  }
  const uint64_t Took = Exchange.EndNs - Exchange.StartNs;
  Into.AddKcsExchange(std::move(Exchange));
  return Took;
}

}  // namespace qsim
