// Fuzz target: arbitrary bytes as the boot harness's \Scenarios.bin, read by its reader. The
// first byte chooses whether the checksum is made right before the read (odd) or left as the
// bytes give it (even), so that the fuzzer reaches the field checks behind the checksum.
//
// Invariants: no read outside the file (AddressSanitizer: the file sits in a buffer of exactly
// its size) nor past the table; a refused file gives a reason and fills nothing; an accepted
// one has exactly the header and its records, a matching checksum, names and options that are
// text ended by NUL, and writing its scenarios back gives the file byte for byte.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FirmwareChain/BootHarness/ScenarioBlob.h"
#include "tools/FuzzTargets/FuzzSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put16(uint8_t *At, uint16_t V) {
  At[0] = uint8_t(V);
  At[1] = uint8_t(V >> 8);
}
void Put32(uint8_t *At, uint32_t V) {
  Put16(At, uint16_t(V));
  Put16(At + 2, uint16_t(V >> 16));
}
void Put64(uint8_t *At, uint64_t V) {
  Put32(At, uint32_t(V));
  Put32(At + 4, uint32_t(V >> 32));
}

// The record that the runner's compiler writes for S.
Bytes Record(const SCENARIO &S) {
  Bytes R(SCENARIO_BLOB_RECORD_SIZE, 0);
  std::memcpy(R.data(), S.Name, std::strlen(S.Name));
  uint32_t Flags = 0;
  const std::pair<bool, uint32_t> Bits[] = {
      {S.UuidHob, SCENARIO_FLAG_UUID_HOB},
      {S.MaskHob, SCENARIO_FLAG_MASK_HOB},
      {S.Path == VARIABLE_WRITE_PATH::Immediate, SCENARIO_FLAG_WRITE_AT_ENTRY},
      {S.RewriteVariableBeforeEach, SCENARIO_FLAG_REWRITE_BEFORE_EACH},
      {S.OccupyMaskProtocol, SCENARIO_FLAG_OCCUPY_MASK},
      {S.Ipmi == IPMI_PATH::Kcs, SCENARIO_FLAG_KCS},
      {S.WantRequest, SCENARIO_FLAG_WANT_REQUEST},
      {S.WantVariableGone, SCENARIO_FLAG_WANT_VARIABLE_GONE},
      {S.Kcs.BmcReachable, SCENARIO_FLAG_BMC_REACHABLE},
      {S.Kcs.WantResponded, SCENARIO_FLAG_WANT_RESPONDED},
      {S.Kcs.WantGuidStored, SCENARIO_FLAG_WANT_GUID_STORED},
      {S.Kcs.Measure, SCENARIO_FLAG_MEASURE},
      {S.Kcs.DrainLate, SCENARIO_FLAG_DRAIN_LATE},
  };
  for (const auto &[Set, Bit] : Bits) Flags |= Set ? Bit : 0;
  Put32(&R[32], Flags);
  Put32(&R[36], S.HobMask);
  Put32(&R[40], S.CmosMask);
  Put32(&R[44], S.WantMask);
  std::memcpy(&R[48], S.Uuid, 16);
  Put64(&R[64], S.IpmiReply);
  Put64(&R[72], S.Kcs.WantStatus);
  for (size_t Port = 0; Port < 2; ++Port) {
    uint8_t *U = &R[80 + 8 * Port];
    U[0] = S.Uarts[Port].Lcr;
    U[1] = S.Uarts[Port].Fcr;
    U[2] = S.Uarts[Port].Mcr;
    Put16(U + 4, S.Uarts[Port].Divisor);
  }
  R[96] = S.CmosBaud;
  R[97] = S.VariableSize;
  R[98] = S.InstallLater;
  R[99] = uint8_t(S.WantBreakpoints);
  R[100] = uint8_t(S.Kcs.Fault);
  R[101] = S.Kcs.FaultCode;
  R[102] = S.Kcs.WantCompletionCode;
  R[103] = S.WantMcr;
  Put16(&R[104], S.WantDivisor);
  for (size_t I = 0; I < KCS_OPTIONS_SIZE && S.Kcs.Options[I] != 0; ++I) {
    FUZZ_CHECK(S.Kcs.Options[I] >= 0x20 && S.Kcs.Options[I] < 0x7F,
               "an option character outside printable ASCII was accepted");
    R[108 + I] = uint8_t(S.Kcs.Options[I]);
  }
  return R;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0) return 0;
  const bool FixCrc = (Data[0] & 1) != 0;
  const size_t FileSize = Size - 1;
  // Exactly the file's bytes on the heap, so that one byte past it is a finding.
  std::unique_ptr<uint8_t[]> File(new uint8_t[FileSize == 0 ? 1 : FileSize]);
  std::memcpy(File.get(), Data + 1, FileSize);
  if (FixCrc && FileSize >= SCENARIO_BLOB_HEADER_SIZE) {
    Put32(&File[16], ScenarioBlobCrc(File.get(), FileSize, 16));
  }
  // The table one entry larger than the file may fill, with a marker in the spare one.
  constexpr size_t Capacity = SCENARIO_BLOB_MAX_SCENARIOS;
  std::vector<SCENARIO> Table(Capacity + 1);
  std::memset(static_cast<void *>(Table.data()), 0xA5, Table.size() * sizeof(SCENARIO));
  const SCENARIO_BLOB_RESULT R =
      ReadScenarioBlob(FileSize == 0 ? nullptr : File.get(), FileSize, Table.data(), Capacity);
  const auto *Spare = reinterpret_cast<const uint8_t *>(&Table[Capacity]);
  for (size_t I = 0; I < sizeof(SCENARIO); ++I) {
    FUZZ_CHECK(Spare[I] == 0xA5, "the reader wrote past the table it was given");
  }
  if (!R.Valid) {
    FUZZ_CHECK(R.Why != nullptr && R.Why[0] != '\0', "a refusal without a reason");
    FUZZ_CHECK(R.Count == 0, "a refused file counted scenarios");
    return 0;
  }
  FUZZ_CHECK(
      FileSize == SCENARIO_BLOB_HEADER_SIZE + R.Count * SCENARIO_BLOB_RECORD_SIZE,
      "accepted " + std::to_string(R.Count) + " records in " + std::to_string(FileSize) + " bytes");
  FUZZ_CHECK(ScenarioBlobCrc(File.get(), FileSize, 16) ==
                 (uint32_t(File[16]) | uint32_t(File[17]) << 8 | uint32_t(File[18]) << 16 |
                  uint32_t(File[19]) << 24),
             "accepted a file whose checksum does not match");
  for (size_t Index = 0; Index < R.Count; ++Index) {
    const SCENARIO &S = Table[Index];
    const size_t Length = strnlen(S.Name, SCENARIO_NAME_SIZE);
    FUZZ_CHECK(Length > 0 && Length < SCENARIO_NAME_SIZE, "a name without its end was accepted");
    const Bytes Again = Record(S);
    FUZZ_CHECK(
        std::memcmp(Again.data(),
                    File.get() + SCENARIO_BLOB_HEADER_SIZE + Index * SCENARIO_BLOB_RECORD_SIZE,
                    SCENARIO_BLOB_RECORD_SIZE) == 0,
        "record " + std::to_string(Index) + " does not write back to its own bytes");
  }
  return 0;
}
