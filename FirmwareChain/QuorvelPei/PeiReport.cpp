#include "FirmwareChain/QuorvelPei/PeiReport.h"

#include "Product/Kit/CpuAccess.h"

VOID PeiSay(const char *Text) {
  for (; *Text != '\0'; Text++) {
    CpuPortOut8(PEI_DEBUG_CONSOLE_PORT, UINT8(*Text));
  }
}

VOID PeiSayHex(UINT32 Value, UINT32 Digits) {
  for (UINT32 Digit = Digits; Digit > 0; Digit--) {
    const UINT32 Nibble = (Value >> ((Digit - 1) * 4)) & 0xF;
    CpuPortOut8(PEI_DEBUG_CONSOLE_PORT, UINT8(Nibble < 10 ? '0' + Nibble : 'a' + Nibble - 10));
  }
}

VOID PeiSayDecimal(UINT32 Value) {
  char Text[11];  // 4294967295 and its NUL
  UINT32 At = sizeof(Text) - 1;
  Text[At] = '\0';
  do {
    Text[--At] = char('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  PeiSay(Text + At);
}
