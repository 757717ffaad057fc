// The platform's IPMI transport, produced by another driver. This module calls only
// SendIpmiCommand, the record's second field.
#pragma once

#include <Uefi/UefiBaseType.h>

struct IPMI_TRANSPORT;

typedef EFI_STATUS(EFIAPI *IPMI_SEND_COMMAND)(IPMI_TRANSPORT *This, UINT8 NetFunction, UINT8 Lun,
                                              UINT8 Command, UINT8 *CommandData,
                                              UINT8 CommandDataSize, UINT8 *ResponseData,
                                              UINT8 *ResponseDataSize);

struct IPMI_TRANSPORT {
  UINT64 Signature;  // owned by the producer; not used here
  IPMI_SEND_COMMAND SendIpmiCommand;
};
static_assert(__builtin_offsetof(IPMI_TRANSPORT, SendIpmiCommand) == 8,
              "SendIpmiCommand is the second field");
