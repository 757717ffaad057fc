// The driver's load options, so that one image serves any board: the interface's data port
// and the wait limit. The text is what LoadImage's caller put in the loaded image's
// LoadOptions (UTF-16, not necessarily terminated), words separated by blanks:
//   port=0xCA2          data port; status and command are at port + 1
//   wait-ms=5000        longest single wait for the interface or the BMC, in milliseconds
// Numbers are decimal or 0x-prefixed hexadecimal. A word without '=' is skipped (a shell puts
// the image's own name first); an unknown key or a bad number rejects the whole text.
#pragma once

#include <Uefi/UefiBaseType.h>

struct KCS_OPTIONS {
  bool Valid;
  UINT16 DataPort;
  UINT32 WaitLimitUs;
};

// Defaults for whatever the text leaves out: KCS_DEFAULT_DATA_PORT and KCS_DEFAULT_WAIT_LIMIT_US.
KCS_OPTIONS KcsParseOptions(const CHAR16 *Text, UINTN SizeInBytes);
