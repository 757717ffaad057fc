// The fw_cfg port protocol: select an item, then read its bytes in order; selecting again
// rewinds. Multi-byte fields of the directory are big-endian.
#include "FirmwareChain/QuorvelPei/FwCfgFile.h"

#include "Product/Kit/CpuAccess.h"

namespace {

constexpr UINT8 SIGNATURE[4] = {'Q', 'E', 'M', 'U'};

void Select(UINT16 Item) { CpuPortOut16(FW_CFG_SELECTOR_PORT, Item); }

void ReadBytes(UINT8 *Buffer, UINT32 Size) {
  for (UINT32 Index = 0; Index < Size; Index++) {
    Buffer[Index] = CpuPortIn8(FW_CFG_DATA_PORT);
  }
}

UINT32 BigEndian32(const UINT8 *Bytes) {
  return UINT32(Bytes[0]) << 24 | UINT32(Bytes[1]) << 16 | UINT32(Bytes[2]) << 8 | Bytes[3];
}

UINT16 BigEndian16(const UINT8 *Bytes) { return UINT16(Bytes[0] << 8 | Bytes[1]); }

// The entry's name field is NUL-padded; a name that fills all 56 bytes has no NUL and can
// match nothing we look for, since our names end within the field.
BOOLEAN SameName(const UINT8 *Field, const CHAR8 *Name) {
  for (UINT32 Index = 0; Index < FW_CFG_FILE_NAME_BYTES; Index++) {
    if (Field[Index] != static_cast<UINT8>(Name[Index])) {
      return FALSE;
    }
    if (Name[Index] == '\0') {
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

BOOLEAN FwCfgPresent() {
  UINT8 Signature[sizeof(SIGNATURE)];
  Select(FW_CFG_SIGNATURE_ITEM);
  ReadBytes(Signature, sizeof(Signature));
  for (UINT32 Index = 0; Index < sizeof(SIGNATURE); Index++) {
    if (Signature[Index] != SIGNATURE[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN FwCfgFindFile(const CHAR8 *Name, FW_CFG_FILE *File) {
  UINT8 Count[4];
  Select(FW_CFG_FILE_DIRECTORY_ITEM);
  ReadBytes(Count, sizeof(Count));
  const UINT32 Files = BigEndian32(Count);
  if (Files > FW_CFG_MAX_FILES) {
    return FALSE;
  }
  // The entries follow the count in the same item: one pass, in directory order.
  for (UINT32 Entry = 0; Entry < Files; Entry++) {
    UINT8 Bytes[FW_CFG_DIRECTORY_ENTRY_BYTES];
    ReadBytes(Bytes, sizeof(Bytes));
    const UINT16 Item = BigEndian16(Bytes + 4);
    if (!SameName(Bytes + 8, Name)) {
      continue;
    }
    if (Item < FW_CFG_FIRST_FILE_ITEM || Item > FW_CFG_LAST_ITEM) {
      return FALSE;
    }
    File->Size = BigEndian32(Bytes);
    File->Select = Item;
    return TRUE;
  }
  return FALSE;
}

BOOLEAN FwCfgReadFileOfSize(const CHAR8 *Name, VOID *Buffer, UINT32 Size) {
  FW_CFG_FILE File;
  if (!FwCfgFindFile(Name, &File) || File.Size != Size) {
    return FALSE;
  }
  FwCfgReadFile(File, Buffer, Size);
  return TRUE;
}

VOID FwCfgReadFile(const FW_CFG_FILE &File, VOID *Buffer, UINT32 Size) {
  Select(File.Select);
  ReadBytes(static_cast<UINT8 *>(Buffer), Size);
}
