// The IPMI transport over KCS: the record this driver installs under
// gIpmiTransportProtocolGuid, and the SendIpmiCommand behind it.
//
// Consumers see only the leading IPMI_TRANSPORT (Signature, SendIpmiCommand). What follows it
// belongs to this driver: the interface it drives and the outcome of the last request, which
// a debugger or a test harness can read to tell a time-out from a completion code.
#pragma once

#include <Protocol/IpmiTransport.h>

#include "FirmwareChain/KcsTransport/KcsHost.h"

// "KCSIPMI1" read as a little-endian UINT64: lets a holder of the protocol tell this producer
// from another before looking past the public fields.
constexpr UINT64 KCS_IPMI_TRANSPORT_SIGNATURE = 0x31494D5049534343ULL;

// The outcome of the most recent SendIpmiCommand.
struct KCS_LAST_REQUEST {
  UINT32 Requests;  // SendIpmiCommand calls so far, rejected ones included
  UINT8 NetFunction;
  UINT8 Command;
  UINT8 CompletionCode;  // valid when Responded
  BOOLEAN Responded;     // a well-formed response came back
  EFI_STATUS Status;     // what SendIpmiCommand returned
  KCS_TRANSFER_RESULT Transfer;
};

struct KCS_IPMI_TRANSPORT {
  IPMI_TRANSPORT Transport;  // first, so that the protocol pointer is the record's address
  KCS_INTERFACE Kcs;
  KCS_LAST_REQUEST Last;
};
static_assert(__builtin_offsetof(KCS_IPMI_TRANSPORT, Transport) == 0,
              "consumers hold a pointer to the public part, which starts the record");

// IPMI headers: NetFn in bits 7:2 of the first byte, the LUN in bits 1:0. A response's NetFn is
// the request's with bit 0 set.
constexpr UINT8 IPMI_MAX_NET_FUNCTION = 0x3F;
constexpr UINT8 IPMI_MAX_LUN = 0x03;
constexpr UINT8 IPMI_COMPLETION_NORMAL = 0x00;

// The request and response as they cross the interface:
//   request   [NetFn << 2 | LUN] [Cmd] [data...]
//   response  [(NetFn | 1) << 2 | LUN] [Cmd] [completion code] [data...]
// Response gets the completion code and the data, at most *ResponseSize bytes, and
// *ResponseSize is set to the bytes copied. Statuses:
//   EFI_SUCCESS            completion code 0 and the whole response copied
//   EFI_DEVICE_ERROR       a completion code other than 0 (it is Response[0] when there is
//                          room), a response that does not answer this request, or the
//                          interface in its error state
//   EFI_BUFFER_TOO_SMALL   completion code 0 but more bytes than *ResponseSize; the first
//                          *ResponseSize bytes are copied
//   EFI_TIMEOUT            the interface or the BMC did not move within the wait limit
//   EFI_INVALID_PARAMETER  NetFn above 0x3F, LUN above 3, a null This or ResponseSize, a null
//                          Response with room asked for, or null data with a non-zero size
// Without a well-formed response nothing is copied and *ResponseSize is set to 0; an
// EFI_INVALID_PARAMETER leaves everything as it was.
EFI_STATUS EFIAPI KcsSendIpmiCommand(IPMI_TRANSPORT *This, UINT8 NetFunction, UINT8 Lun,
                                     UINT8 Command, UINT8 *CommandData, UINT8 CommandDataSize,
                                     UINT8 *ResponseData, UINT8 *ResponseDataSize);

// Fills in a record for the interface at DataPort (status and command at DataPort + 1).
void KcsIpmiTransportInitialize(KCS_IPMI_TRANSPORT *Record, const KCS_PORT_IO &Io, UINT16 DataPort,
                                UINT32 WaitLimitUs);
