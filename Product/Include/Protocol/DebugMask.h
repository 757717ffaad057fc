// The debug mask protocol: other modules read and replace this module's run-time debug print
// mask through it. One static record, installed on the image handle.
#pragma once

#include <Uefi/UefiBaseType.h>

struct DEBUG_MASK_INTERFACE;

typedef EFI_STATUS(EFIAPI *DEBUG_MASK_GET)(DEBUG_MASK_INTERFACE *This, UINT64 *CurrentDebugMask);
typedef EFI_STATUS(EFIAPI *DEBUG_MASK_SET)(DEBUG_MASK_INTERFACE *This, UINT64 NewDebugMask);

constexpr UINT64 DEBUG_MASK_INTERFACE_REVISION = 0x10000;

struct DEBUG_MASK_INTERFACE {
  UINT64 Revision;
  DEBUG_MASK_GET DebugMaskGet;
  DEBUG_MASK_SET DebugMaskSet;
};
static_assert(sizeof(DEBUG_MASK_INTERFACE) == 24, "DEBUG_MASK_INTERFACE layout");
static_assert(__builtin_offsetof(DEBUG_MASK_INTERFACE, DebugMaskSet) == 16, "DebugMaskSet");
