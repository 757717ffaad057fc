#include "FirmwareChain/BootHarness/ScenarioBlob.h"

namespace {

constexpr UINTN CRC_AT = 16;

UINT16 Read16(const UINT8 *At) { return static_cast<UINT16>(At[0] | (At[1] << 8)); }
// Assembling from bytes needs no alignment of At. The cast comes before the shift so that the
// upper half is shifted as unsigned: bytes 78 56 34 12 give 0x12345678.
UINT32 Read32(const UINT8 *At) { return Read16(At) | (static_cast<UINT32>(Read16(At + 2)) << 16); }
UINT64 Read64(const UINT8 *At) { return Read32(At) | (static_cast<UINT64>(Read32(At + 4)) << 32); }

bool Zero(const UINT8 *At, UINTN Size) {
  for (UINTN Index = 0; Index < Size; Index++) {
    if (At[Index] != 0) {
      return false;
    }
  }
  return true;
}

bool NameCharacter(UINT8 C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '_' ||
         C == '.' || C == '-';
}

// A NUL-terminated text in a field of Size bytes whose every character passes Allowed and whose
// bytes after the NUL are zero. Returns its length, or Size when it is not such a text.
template <typename ALLOWED>
UINTN FieldText(const UINT8 *At, UINTN Size, ALLOWED Allowed) {
  // Size can serve as the failure value because a valid text leaves room for its NUL and is at
  // most Size - 1 long. In a 32-byte field, "abc" followed by 29 zero bytes returns 3, while 32
  // characters without a NUL return 32.
  UINTN Length = 0;
  while (Length < Size && At[Length] != 0) {
    if (!Allowed(At[Length])) {
      return Size;
    }
    Length++;
  }
  if (Length == Size || !Zero(At + Length, Size - Length)) {
    return Size;
  }
  return Length;
}

// The all-ones default marks a refusal that concerns the file as a whole and not one record.
SCENARIO_BLOB_RESULT Refused(const CHAR8 *Why, UINTN Record = ~UINTN(0)) {
  return SCENARIO_BLOB_RESULT{false, 0, Why, Record};
}

// The record's PCI path (offset 168) into Pci, or the reason it cannot be one.
const CHAR8 *ReadPciPart(const UINT8 *P, PCI_PATH_STAGE &Pci) {
  constexpr UINTN ENTRY_SIZE = 12;
  constexpr UINT16 COMMAND_BITS = 0x0007;
  Pci = PCI_PATH_STAGE{};
  if (P[2] != 0 || P[3] != 0) {
    return "reserved PCI bytes are not zero";
  }
  if (P[0] > PCI_PATH_MAX) {
    return "a PCI path of more than 8 entries";
  }
  if ((P[1] & ~PCI_FLAGS_KNOWN) != 0 || (P[0] == 0 && P[1] != 0)) {
    return "unknown PCI flags, or flags without a path";
  }
  for (UINTN Index = 0; Index < PCI_PATH_MAX; Index++) {
    const UINT8 *E = P + 4 + Index * ENTRY_SIZE;
    if (Index >= P[0]) {
      if (!Zero(E, ENTRY_SIZE)) {
        return "PCI path entries beyond its length";
      }
      continue;
    }
    PCI_PATH_ENTRY &Entry = Pci.Entries[Index];
    Entry = PCI_PATH_ENTRY{E[0], E[1], E[2], E[3], E[4], E[5], Read16(E + 6), Read32(E + 8)};
    if (Entry.Device > 31 || Entry.Function > 7) {
      return "a PCI path entry beyond device 31 or function 7";
    }
    if ((Entry.Command & ~COMMAND_BITS) != 0 || ((Entry.IoBase | Entry.IoLimit) & 0x0F) != 0) {
      return "a PCI command beyond bits 2:0, or an I/O window register with its low bits set";
    }
    bool Uart = Index + 1 == P[0];
    if (Uart ? (Entry.Secondary | Entry.Subordinate | Entry.IoBase | Entry.IoLimit) != 0
             : Entry.Bar0 != 0) {
      return "bridge fields on the UART, or a BAR on a bridge";
    }
  }
  Pci.Length = P[0];
  Pci.NoLegacySerial = (P[1] & PCI_FLAG_NO_LEGACY_SERIAL) != 0;
  Pci.UartAbsent = (P[1] & PCI_FLAG_UART_ABSENT) != 0;
  Pci.WantDecodeOn = (P[1] & PCI_FLAG_WANT_DECODE_ON) != 0;
  Pci.WantBar = Read32(P + 100);
  if (P[0] == 0 && Pci.WantBar != 0) {
    return "a wanted BAR without a PCI path";
  }
  return nullptr;
}

// One record into a SCENARIO, or the reason it cannot be one.
const CHAR8 *ReadRecord(const UINT8 *R, SCENARIO &S) {
  S = SCENARIO{};
  UINTN NameLength = FieldText(R, SCENARIO_NAME_SIZE, NameCharacter);
  if (NameLength == SCENARIO_NAME_SIZE || NameLength == 0) {
    return "name is not 1..31 of A-Z a-z 0-9 _ . - ended by NUL";
  }
  UINTN OptionsLength =
      FieldText(R + 108, KCS_OPTIONS_SIZE, [](UINT8 C) { return C >= 0x20 && C < 0x7F; });
  if (OptionsLength == KCS_OPTIONS_SIZE) {
    return "KCS options are not printable text ended by NUL";
  }
  UINT32 Flags = Read32(R + 32);
  if ((Flags & ~SCENARIO_FLAGS_KNOWN) != 0) {
    return "unknown flag bits";
  }
  if (R[83] != 0 || R[86] != 0 || R[87] != 0 || R[91] != 0 || R[94] != 0 || R[95] != 0 ||
      R[106] != 0 || R[107] != 0 || !Zero(R + 140, 4) || !Zero(R + 164, 4)) {
    return "reserved bytes are not zero";
  }
  if (R[97] > SCENARIO_BLOB_MAX_VARIABLE) {
    return "variable size above 64";
  }
  if (R[98] > SCENARIO_BLOB_MAX_INSTALLS) {
    return "more than 4 later installs";
  }
  bool AtEntry = (Flags & SCENARIO_FLAG_WRITE_AT_ENTRY) != 0;
  if (AtEntry && R[98] != 0) {
    return "later installs with variable writes ready at entry";
  }
  if (R[100] > static_cast<UINT8>(BMC_FAULT::NoAnswer)) {
    return "unknown BMC fault";
  }
  if ((R[161] & ~0xC0u) != 0) {
    return "wanted FIFO bits outside IIR bits 7:6";
  }
  if (R[162] > static_cast<UINT8>(UNLOAD_STEP::Refused)) {
    return "unknown unload step";
  }
  if (R[162] != 0 && Read64(R + 144) != EFI_SUCCESS) {
    return "an unload of an image whose start fails";
  }
  if ((R[163] & 0x0Fu) != 0 || ((Flags & SCENARIO_FLAG_CHECK_MSR) == 0 && R[163] != 0)) {
    return "wanted MSR bits outside 7:4, or without the MSR check";
  }
  bool Kcs = (Flags & SCENARIO_FLAG_KCS) != 0;
  constexpr UINT32 KCS_ONLY = SCENARIO_FLAG_BMC_REACHABLE | SCENARIO_FLAG_WANT_RESPONDED |
                              SCENARIO_FLAG_WANT_GUID_STORED | SCENARIO_FLAG_MEASURE |
                              SCENARIO_FLAG_DRAIN_LATE;
  if (!Kcs && ((Flags & KCS_ONLY) != 0 || R[100] != 0 || R[101] != 0 || R[102] != 0 ||
               !Zero(R + 72, 8) || OptionsLength != 0)) {
    return "KCS settings without the KCS path";
  }

  for (UINTN Index = 0; Index <= NameLength; Index++) {
    S.Name[Index] = static_cast<CHAR8>(R[Index]);
  }
  S.UuidHob = (Flags & SCENARIO_FLAG_UUID_HOB) != 0;
  for (UINTN Index = 0; Index < sizeof(S.Uuid); Index++) {
    S.Uuid[Index] = R[48 + Index];
  }
  S.MaskHob = (Flags & SCENARIO_FLAG_MASK_HOB) != 0;
  S.HobMask = Read32(R + 36);
  S.CmosMask = Read32(R + 40);
  S.WantMask = Read32(R + 44);
  S.IpmiReply = Read64(R + 64);
  for (UINTN Port = 0; Port < 2; Port++) {
    const UINT8 *U = R + 80 + 8 * Port;
    S.Uarts[Port] = UART_PRESET{U[0], Read16(U + 4), U[1], U[2]};
  }
  S.CmosBaud = R[96];
  S.VariableSize = R[97];
  S.Path = AtEntry ? VARIABLE_WRITE_PATH::Immediate : VARIABLE_WRITE_PATH::Deferred;
  S.InstallLater = R[98];
  S.RewriteVariableBeforeEach = (Flags & SCENARIO_FLAG_REWRITE_BEFORE_EACH) != 0;
  S.WantBreakpoints = R[99];
  S.OccupyMaskProtocol = (Flags & SCENARIO_FLAG_OCCUPY_MASK) != 0;
  S.Ipmi = Kcs ? IPMI_PATH::Kcs : IPMI_PATH::Recording;
  for (UINTN Index = 0; Index <= OptionsLength; Index++) {
    S.Kcs.Options[Index] = static_cast<CHAR16>(R[108 + Index]);
  }
  S.Kcs.BmcReachable = (Flags & SCENARIO_FLAG_BMC_REACHABLE) != 0;
  S.Kcs.Fault = static_cast<BMC_FAULT>(R[100]);
  S.Kcs.FaultCode = R[101];
  S.Kcs.WantStatus = Read64(R + 72);
  S.Kcs.WantResponded = (Flags & SCENARIO_FLAG_WANT_RESPONDED) != 0;
  S.Kcs.WantCompletionCode = R[102];
  S.Kcs.WantGuidStored = (Flags & SCENARIO_FLAG_WANT_GUID_STORED) != 0;
  S.Kcs.Measure = (Flags & SCENARIO_FLAG_MEASURE) != 0;
  S.Kcs.DrainLate = (Flags & SCENARIO_FLAG_DRAIN_LATE) != 0;
  S.WantRequest = (Flags & SCENARIO_FLAG_WANT_REQUEST) != 0;
  S.WantVariableGone = (Flags & SCENARIO_FLAG_WANT_VARIABLE_GONE) != 0;
  S.WantMcr = R[103];
  S.WantDivisor = Read16(R + 104);
  S.WantStartStatus = Read64(R + 144);
  S.WantUnloadStatus = Read64(R + 152);
  S.WantLcr = R[160];
  S.WantFifoBits = R[161];
  S.Unload = static_cast<UNLOAD_STEP>(R[162]);
  S.CheckMsr = (Flags & SCENARIO_FLAG_CHECK_MSR) != 0;
  S.WantMsrLines = R[163];
  return ReadPciPart(R + 168, S.Pci);
}

}  // namespace

UINT32 ScenarioBlobCrc(const UINT8 *Data, UINTN Size, UINTN SkipAt) {
  UINT32 Crc = 0xFFFFFFFFu;
  for (UINTN Index = 0; Index < Size; Index++) {
    // The four bytes at SkipAt count as zero, so the checksum can be computed over a file that
    // already contains it.
    UINT8 Byte = Index >= SkipAt && Index < SkipAt + 4 ? 0 : Data[Index];
    Crc ^= Byte;
    for (int Bit = 0; Bit < 8; Bit++) {
      // The subtraction gives all ones when the low bit is set and zero otherwise, which applies
      // the polynomial without a branch.
      Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
    }
  }
  return ~Crc;
}

SCENARIO_BLOB_RESULT ReadScenarioBlob(const UINT8 *Data, UINTN Size, SCENARIO *Scenarios,
                                      UINTN Capacity) {
  if (Data == nullptr || Size < SCENARIO_BLOB_HEADER_SIZE) {
    return Refused("shorter than its 24-byte header");
  }
  if (Data[0] != 'Q' || Data[1] != 'S' || Data[2] != 'C' || Data[3] != 'N') {
    return Refused("not a scenario file (no QSCN at the start)");
  }
  if (Read16(Data + 4) != SCENARIO_BLOB_VERSION) {
    return Refused("version is not 3, the one this harness reads");
  }
  if (Read16(Data + 6) != SCENARIO_BLOB_HEADER_SIZE ||
      Read16(Data + 14) != SCENARIO_BLOB_RECORD_SIZE) {
    return Refused("header or record size is not 24 / 272");
  }
  if (Read32(Data + 8) != Size) {
    return Refused("total size in the header is not the file's size");
  }
  UINTN Count = Read16(Data + 12);
  if (Count > Capacity || Count > SCENARIO_BLOB_MAX_SCENARIOS) {
    return Refused("more scenarios than the harness holds (64)");
  }
  if (Size != SCENARIO_BLOB_HEADER_SIZE + Count * SCENARIO_BLOB_RECORD_SIZE) {
    return Refused("size is not the header and its records");
  }
  if (Read32(Data + 20) != 0) {
    return Refused("reserved header bytes are not zero");
  }
  if (ScenarioBlobCrc(Data, Size, CRC_AT) != Read32(Data + CRC_AT)) {
    return Refused("checksum does not match");
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    const CHAR8 *Why = ReadRecord(
        Data + SCENARIO_BLOB_HEADER_SIZE + Index * SCENARIO_BLOB_RECORD_SIZE, Scenarios[Index]);
    if (Why != nullptr) {
      return Refused(Why, Index);
    }
  }
  return SCENARIO_BLOB_RESULT{true, Count, nullptr, 0};
}
