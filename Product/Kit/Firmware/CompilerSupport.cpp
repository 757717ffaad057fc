// No C runtime is linked into the image (nor into the boot harness and the KCS transport, which
// use this file too), but the compiler may still emit calls to these for structure copies and
// zeroing. Plain byte loops: they run on tiny records only.
#include <Uefi/UefiBaseType.h>

extern "C" {

void *memcpy(void *Destination, const void *Source, UINTN Length) {
  auto *To = static_cast<volatile UINT8 *>(Destination);
  const auto *From = static_cast<const UINT8 *>(Source);
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = From[Index];
  }
  return Destination;
}

void *memset(void *Destination, int Value, UINTN Length) {
  auto *To = static_cast<volatile UINT8 *>(Destination);
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = static_cast<UINT8>(Value);
  }
  return Destination;
}
}
