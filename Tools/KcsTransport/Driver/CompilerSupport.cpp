// No C runtime is linked into the driver, but the compiler may still emit calls to these for
// record copies and zeroing.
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
