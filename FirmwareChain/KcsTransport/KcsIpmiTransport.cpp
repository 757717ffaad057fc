/*
 * Turns one SendIpmiCommand call into one KCS transfer and checks that the reply belongs to the
 * request. The protocol pointer leads back to the full record, which supplies the interface
 * settings and keeps the outcome of the latest call. Arguments are checked first, then the request
 * is framed, KcsTransfer exchanges the bytes, and the reply header is matched before anything
 * reaches the caller's buffer. KcsIpmiTransportInitialize has to run before the first call,
 * because it sets both the function pointer and the ports.
 */
#include "FirmwareChain/KcsTransport/KcsIpmiTransport.h"

namespace {

constexpr UINTN IPMI_HEADER_BYTES = 2;
// The data size is a UINT8, so 255 data bytes after the header are the most a caller can ask for
// and the request array cannot overflow.
constexpr UINTN MAX_REQUEST_BYTES = IPMI_HEADER_BYTES + 255;

// The cast holds because Transport is the record's first member.
KCS_IPMI_TRANSPORT *RecordOf(IPMI_TRANSPORT *This) {
  return reinterpret_cast<KCS_IPMI_TRANSPORT *>(This);
}

EFI_STATUS Finish(KCS_LAST_REQUEST &Last, EFI_STATUS Status) {
  Last.Status = Status;
  return Status;
}

}  // namespace

EFI_STATUS EFIAPI KcsSendIpmiCommand(IPMI_TRANSPORT *This, UINT8 NetFunction, UINT8 Lun,
                                     UINT8 Command, UINT8 *CommandData, UINT8 CommandDataSize,
                                     UINT8 *ResponseData, UINT8 *ResponseDataSize) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  KCS_IPMI_TRANSPORT *Record = RecordOf(This);
  KCS_LAST_REQUEST &Last = Record->Last;
  // The count is carried across the reset below, which wipes the previous call's outcome even if
  // this call is then rejected.
  UINT32 Requests = Last.Requests + 1;
  Last = KCS_LAST_REQUEST{};
  Last.Requests = Requests;
  Last.NetFunction = NetFunction;
  Last.Command = Command;

  if (NetFunction > IPMI_MAX_NET_FUNCTION || Lun > IPMI_MAX_LUN || ResponseDataSize == nullptr ||
      (ResponseData == nullptr && *ResponseDataSize != 0) ||
      (CommandData == nullptr && CommandDataSize != 0)) {
    return Finish(Last, EFI_INVALID_PARAMETER);
  }
  // Capacity is saved before the size is zeroed, so the failures below that copy nothing report 0
  // bytes.
  UINT8 Capacity = *ResponseDataSize;
  *ResponseDataSize = 0;

  UINT8 Request[MAX_REQUEST_BYTES];
  Request[0] = static_cast<UINT8>(NetFunction << 2 | Lun);
  Request[1] = Command;
  for (UINTN Index = 0; Index < CommandDataSize; Index++) {
    Request[IPMI_HEADER_BYTES + Index] = CommandData[Index];
  }
  UINT8 Response[KCS_MAX_RESPONSE_BYTES];
  Last.Transfer = KcsTransfer(Record->Kcs, Request, IPMI_HEADER_BYTES + CommandDataSize, Response,
                              sizeof(Response));
  if (EFI_ERROR(Last.Transfer.Status)) {
    return Finish(Last, Last.Transfer.Status);
  }

  // A response to something else (a stale one, or a BMC that lost the request) is not an
  // answer to this request, whatever its completion code says.
  UINTN Received = Last.Transfer.Received;
  // For NetFn 0x06 and LUN 0 the request starts with 0x18 and the reply must start with 0x1C.
  UINT8 WantHeader = static_cast<UINT8>((NetFunction | 1) << 2 | Lun);
  if (Received < IPMI_HEADER_BYTES + 1 || Response[0] != WantHeader || Response[1] != Command) {
    return Finish(Last, EFI_DEVICE_ERROR);
  }
  Last.Responded = TRUE;
  Last.CompletionCode = Response[IPMI_HEADER_BYTES];

  UINTN Payload = Received - IPMI_HEADER_BYTES;  // completion code and data
  // Payload can reach 256, but Copied stays within Capacity, so narrowing it to UINT8 loses
  // nothing.
  UINTN Copied = Payload < Capacity ? Payload : Capacity;
  for (UINTN Index = 0; Index < Copied; Index++) {
    ResponseData[Index] = Response[IPMI_HEADER_BYTES + Index];
  }
  *ResponseDataSize = static_cast<UINT8>(Copied);
  // Tested ahead of truncation, so an error code that found no room still gives EFI_DEVICE_ERROR.
  if (Last.CompletionCode != IPMI_COMPLETION_NORMAL) {
    return Finish(Last, EFI_DEVICE_ERROR);
  }
  return Finish(Last, Copied < Payload ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS);
}

void KcsIpmiTransportInitialize(KCS_IPMI_TRANSPORT *Record, const KCS_PORT_IO &Io, UINT16 DataPort,
                                UINT32 WaitLimitUs) {
  *Record = KCS_IPMI_TRANSPORT{};
  Record->Transport.Signature = KCS_IPMI_TRANSPORT_SIGNATURE;
  Record->Transport.SendIpmiCommand = KcsSendIpmiCommand;
  Record->Kcs.Io = Io;
  Record->Kcs.DataPort = DataPort;
  Record->Kcs.StatusPort = static_cast<UINT16>(DataPort + 1);
  Record->Kcs.WaitLimitUs = WaitLimitUs;
  Record->Kcs.PollIntervalUs = KCS_DEFAULT_POLL_INTERVAL_US;
}
