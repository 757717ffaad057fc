// No C runtime is linked into the image (nor into the boot harness and the KCS transport, which
// use this file too), but the compiler may still emit calls to these for structure copies and
// zeroing. One string instruction each: they run on tiny records only, and rep movsb/stosb are
// the fewest bytes (the loop the compiler would otherwise turn back into a call to these).
#include <Uefi/UefiBaseType.h>

extern "C" {

void *memcpy(void *Destination, const void *Source, UINTN Length) {
  VOID *To = Destination;
  __asm__ __volatile__("rep movsb" : "+D"(To), "+S"(Source), "+c"(Length) : : "memory");
  return Destination;
}

void *memset(void *Destination, int Value, UINTN Length) {
  VOID *To = Destination;
  __asm__ __volatile__("rep stosb" : "+D"(To), "+c"(Length) : "a"(Value) : "memory");
  return Destination;
}
}
