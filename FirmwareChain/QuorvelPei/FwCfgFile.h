// Reading named files from the virtual machine's firmware configuration device (fw_cfg) over
// its port pair: a 16-bit selector at 0x510 and a byte-wide data port at 0x511.
//
// Nothing the device returns is trusted: the directory's count is capped, every entry is read
// into a fixed buffer, a file must sit at a file selector, and its size must be exactly the
// size the caller wants. A machine without the device reads all ones and fails the signature
// check before anything else is read.
#pragma once

#include <Uefi/UefiBaseType.h>

constexpr UINT16 FW_CFG_SELECTOR_PORT = 0x510;
constexpr UINT16 FW_CFG_DATA_PORT = 0x511;

constexpr UINT16 FW_CFG_SIGNATURE_ITEM = 0x0000;  // reads "QEMU"
constexpr UINT16 FW_CFG_FILE_DIRECTORY_ITEM = 0x0019;
// Files are the items from 0x0020 up to the last selector the 14-bit item space allows.
constexpr UINT16 FW_CFG_FIRST_FILE_ITEM = 0x0020;
constexpr UINT16 FW_CFG_LAST_ITEM = 0x3FFF;

constexpr UINT32 FW_CFG_FILE_NAME_BYTES = 56;
constexpr UINT32 FW_CFG_DIRECTORY_ENTRY_BYTES = 64;  // size, selector, reserved, name
// No directory can list more files than there are file selectors; a count above that is a
// broken device, and nothing in its directory is believed.
constexpr UINT32 FW_CFG_MAX_FILES = FW_CFG_LAST_ITEM - FW_CFG_FIRST_FILE_ITEM + 1;

struct FW_CFG_FILE {
  UINT32 Size;
  UINT16 Select;
};

// TRUE when the device answers with its signature.
BOOLEAN FwCfgPresent();

// Looks Name (NUL-terminated, at most 55 characters) up in the file directory, reading at
// most FW_CFG_MAX_FILES entries. TRUE, with the file's size and selector, when the first entry
// with exactly that name has a file selector. FALSE for a directory whose count is too large.
BOOLEAN FwCfgFindFile(const CHAR8 *Name, FW_CFG_FILE *File);

// Reads the whole file Name into Buffer when it exists and holds exactly Size bytes; the
// buffer is not touched otherwise.
BOOLEAN FwCfgReadFileOfSize(const CHAR8 *Name, VOID *Buffer, UINT32 Size);

// Reads the first Size bytes of the item File.Select into Buffer. The caller has bounded Size
// by the buffer and by File.Size.
VOID FwCfgReadFile(const FW_CFG_FILE &File, VOID *Buffer, UINT32 Size);
