// The harness's reader of \Scenarios.bin against the runner's compiler: every scenario of the
// shared folder comes back field for field, and a file that is damaged or from another version
// is refused with the reason, whichever field is wrong.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FirmwareChain/BootHarness/ScenarioBlob.h"

namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// Builds the path of a scratch file in TMPDIR, or in /tmp when that is unset. The suffix is what
// keeps FolderBlob's two files apart, so each call there passes a different one.
std::string Temporary(const std::string &Suffix) {
  const char *Dir = std::getenv("TMPDIR");
  return std::string(Dir != nullptr ? Dir : "/tmp") + "/quorvel-blob-test-" +
         std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + Suffix;
}

// Reads in binary mode so that no byte is translated. A file that cannot be opened gives an empty
// vector, the same value as a compile that failed.
Bytes ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(In), {});
}

// The shared folder through the runner's compiler: the blob and the records it meant to write.
struct Compiled {
  // Empty when the compiler returned a failure; the tests check for that before they index into
  // it.
  Bytes Blob;
  // An array with one object per record, in the order of the records in the blob.
  json Descriptions;
};

// Runs the compiler on the first call only and keeps the result in a function-local static that
// the tests share. They get it as const, so a test that wants to damage the blob has to work on a
// copy.
const Compiled &FolderBlob() {
  static const Compiled Result = [] {
    const std::string Blob = Temporary(".bin");
    const std::string Descriptions = Temporary(".json");
    // Both macros are string literals supplied by the build. With -B, Python writes no bytecode
    // cache beside the sources.
    const std::string Command = std::string("python3 -B ") + QUORVEL_SCENARIO_COMPILER + " " +
                                Blob + " --folder " + QUORVEL_SCENARIO_FOLDER + " --descriptions " +
                                Descriptions;
    Compiled C;
    if (std::system(Command.c_str()) == 0) {
      C.Blob = ReadFile(Blob);
      std::ifstream In(Descriptions);
      C.Descriptions = json::parse(In);
    }
    // The contents are in memory by now, so both files go, whether or not the compiler succeeded.
    std::remove(Blob.c_str());
    std::remove(Descriptions.c_str());
    return C;
  }();
  return Result;
}

// Stores V least significant byte first, as the blob's fields are laid out: 0x114 at offset 8
// becomes 14 01 00 00 in bytes 8 to 11. The caller must make sure that At + 4 lies within B.
void Put32(Bytes &B, size_t At, uint32_t V) {
  for (int I = 0; I < 4; ++I) B[At + size_t(I)] = uint8_t(V >> (8 * I));
}

// Recomputes the header's checksum at bytes 16 to 19. The CRC covers the whole file but takes
// those four bytes as zero, so the stale value has no influence on the new one. B must hold at
// least 20 bytes.
void FixCrc(Bytes &B) { Put32(B, 16, ScenarioBlobCrc(B.data(), B.size(), 16)); }

// Out is sized to the reader's maximum and zeroed first, so nothing survives from an earlier read.
// It keeps that size afterwards; only the first Count entries of the result are scenarios.
SCENARIO_BLOB_RESULT Read(const Bytes &B, std::vector<SCENARIO> &Out) {
  Out.assign(SCENARIO_BLOB_MAX_SCENARIOS, SCENARIO{});
  return ReadScenarioBlob(B.data(), B.size(), Out.data(), Out.size());
}

TEST(ScenarioBlob, CrcIsZlibs) {
  // The usual check string of CRC-32, whose result is 0xCBF43926. The length passed is 9, without
  // the NUL, and the skip offset 100 lies past the data, so no byte is masked.
  const char Check[] = "123456789";
  EXPECT_EQ(ScenarioBlobCrc(reinterpret_cast<const UINT8 *>(Check), 9, 100), 0xCBF43926u);
  // The skipped field reads as zero whatever it holds.
  const UINT8 Zeros[8] = {};
  // Skipping at offset 2 masks bytes 2 to 5, which are exactly the nonzero ones, so the sum must
  // equal that of eight zeros.
  const UINT8 Marked[8] = {0, 0, 0xAA, 0xBB, 0xCC, 0xDD, 0, 0};
  EXPECT_EQ(ScenarioBlobCrc(Marked, 8, 2), ScenarioBlobCrc(Zeros, 8, 100));
}

TEST(ScenarioBlob, EveryScenarioOfTheFolderComesBackFieldForField) {
  const Compiled &C = FolderBlob();
  ASSERT_FALSE(C.Blob.empty()) << "the compiler failed";
  std::vector<SCENARIO> S;
  const SCENARIO_BLOB_RESULT R = Read(C.Blob, S);
  ASSERT_TRUE(R.Valid) << R.Why << " record " << R.Record;
  // Must hold before the loop, which indexes the descriptions by record number.
  ASSERT_EQ(R.Count, C.Descriptions.size());
  for (size_t I = 0; I < R.Count; ++I) {
    const json &D = C.Descriptions[I];
    const SCENARIO &Got = S[I];
    const uint32_t Flags = D["flags"];
    SCOPED_TRACE(D["name"].get<std::string>());
    EXPECT_EQ(std::string(Got.Name), D["name"].get<std::string>());
    EXPECT_EQ(Got.UuidHob, (Flags & SCENARIO_FLAG_UUID_HOB) != 0);
    // Spells the 16 bytes in the order they lie in memory, two lowercase digits each, so 0x0A 0xFF
    // gives "0aff". No GUID field is byte-swapped on the way.
    std::string Uuid;
    for (UINT8 Byte : Got.Uuid) {
      char Hex[3];
      std::snprintf(Hex, sizeof(Hex), "%02x", Byte);
      Uuid += Hex;
    }
    EXPECT_EQ(Uuid, D["uuid"].get<std::string>());
    EXPECT_EQ(Got.MaskHob, (Flags & SCENARIO_FLAG_MASK_HOB) != 0);
    EXPECT_EQ(Got.HobMask, D["hob_mask"].get<uint32_t>());
    EXPECT_EQ(Got.CmosMask, D["cmos_mask"].get<uint32_t>());
    EXPECT_EQ(Got.CmosBaud, D["cmos_baud"].get<uint8_t>());
    for (size_t Port = 0; Port < 2; ++Port) {
      EXPECT_EQ(Got.Uarts[Port].Lcr, D["uarts"][Port]["lcr"].get<uint8_t>());
      EXPECT_EQ(Got.Uarts[Port].Divisor, D["uarts"][Port]["divisor"].get<uint16_t>());
      EXPECT_EQ(Got.Uarts[Port].Fcr, D["uarts"][Port]["fcr"].get<uint8_t>());
      EXPECT_EQ(Got.Uarts[Port].Mcr, D["uarts"][Port]["mcr"].get<uint8_t>());
    }
    // Taken as 64 bits because EFI error codes carry the top bit, which a narrower type would
    // drop.
    EXPECT_EQ(Got.IpmiReply, D["ipmi_reply"].get<uint64_t>());
    if (D["pci"].is_null()) {
      EXPECT_EQ(Got.Pci.Length, 0u);
    } else {
      const auto &Entries = D["pci"]["entries"];
      // Stops the test on a mismatch, since the loop below uses one index for both sides.
      ASSERT_EQ(Got.Pci.Length, Entries.size());
      for (size_t Index = 0; Index < Entries.size(); ++Index) {
        const PCI_PATH_ENTRY &E = Got.Pci.Entries[Index];
        // An entry is a plain array of eight numbers in the order listed below. Comparing whole
        // vectors also catches an entry with too few or too many.
        const std::vector<uint32_t> Want = Entries[Index].get<std::vector<uint32_t>>();
        EXPECT_EQ((std::vector<uint32_t>{E.Device, E.Function, E.Secondary, E.Subordinate, E.IoBase,
                                         E.IoLimit, E.Command, E.Bar0}),
                  Want);
      }
      // The path has its own flag byte with its own PCI_FLAG bits; inside this block the name
      // hides the scenario's flags.
      const uint8_t Flags = D["pci"]["flags"].get<uint8_t>();
      EXPECT_EQ(Got.Pci.NoLegacySerial, (Flags & PCI_FLAG_NO_LEGACY_SERIAL) != 0);
      EXPECT_EQ(Got.Pci.UartAbsent, (Flags & PCI_FLAG_UART_ABSENT) != 0);
      EXPECT_EQ(Got.Pci.WantDecodeOn, (Flags & PCI_FLAG_WANT_DECODE_ON) != 0);
      EXPECT_EQ(Got.Pci.WantBar, D["pci"]["want_bar"].get<uint32_t>());
    }
    EXPECT_EQ(Got.VariableSize, D["variable_size"].get<uint8_t>());
    // One bit carries the two-valued enum: set means Immediate, clear means Deferred.
    EXPECT_EQ(Got.Path == VARIABLE_WRITE_PATH::Immediate,
              (Flags & SCENARIO_FLAG_WRITE_AT_ENTRY) != 0);
    EXPECT_EQ(Got.InstallLater, D["install_later"].get<uint8_t>());
    EXPECT_EQ(Got.RewriteVariableBeforeEach, (Flags & SCENARIO_FLAG_REWRITE_BEFORE_EACH) != 0);
    EXPECT_EQ(Got.OccupyMaskProtocol, (Flags & SCENARIO_FLAG_OCCUPY_MASK) != 0);
    EXPECT_EQ(Got.Ipmi == IPMI_PATH::Kcs, (Flags & SCENARIO_FLAG_KCS) != 0);
    // Reads up to the NUL, then narrows each char16_t to a char, which keeps the text intact for
    // ASCII.
    std::u16string Options(reinterpret_cast<const char16_t *>(Got.Kcs.Options));
    EXPECT_EQ(std::string(Options.begin(), Options.end()), D["options"].get<std::string>());
    EXPECT_EQ(Got.Kcs.BmcReachable, (Flags & SCENARIO_FLAG_BMC_REACHABLE) != 0);
    EXPECT_EQ(uint8_t(Got.Kcs.Fault), D["fault"].get<uint8_t>());
    EXPECT_EQ(Got.Kcs.FaultCode, D["fault_code"].get<uint8_t>());
    EXPECT_EQ(Got.Kcs.WantStatus, D["want_status"].get<uint64_t>());
    EXPECT_EQ(Got.Kcs.WantResponded, (Flags & SCENARIO_FLAG_WANT_RESPONDED) != 0);
    EXPECT_EQ(Got.Kcs.WantCompletionCode, D["want_completion_code"].get<uint8_t>());
    EXPECT_EQ(Got.Kcs.WantGuidStored, (Flags & SCENARIO_FLAG_WANT_GUID_STORED) != 0);
    EXPECT_EQ(Got.Kcs.Measure, (Flags & SCENARIO_FLAG_MEASURE) != 0);
    EXPECT_EQ(Got.Kcs.DrainLate, (Flags & SCENARIO_FLAG_DRAIN_LATE) != 0);
    EXPECT_EQ(Got.WantRequest, (Flags & SCENARIO_FLAG_WANT_REQUEST) != 0);
    EXPECT_EQ(Got.WantVariableGone, (Flags & SCENARIO_FLAG_WANT_VARIABLE_GONE) != 0);
    EXPECT_EQ(Got.WantMask, D["want_mask"].get<uint32_t>());
    EXPECT_EQ(Got.WantDivisor, D["want_divisor"].get<uint16_t>());
    EXPECT_EQ(Got.WantMcr, D["want_mcr"].get<uint8_t>());
    EXPECT_EQ(Got.WantBreakpoints, D["want_breakpoints"].get<uint8_t>());
    EXPECT_EQ(Got.WantStartStatus, D["want_start_status"].get<uint64_t>());
    EXPECT_EQ(Got.WantUnloadStatus, D["want_unload_status"].get<uint64_t>());
    EXPECT_EQ(Got.WantLcr, D["want_lcr"].get<uint8_t>());
    EXPECT_EQ(Got.WantFifoBits, D["want_fifo_bits"].get<uint8_t>());
    EXPECT_EQ(uint8_t(Got.Unload), D["unload"].get<uint8_t>());
    EXPECT_EQ(Got.CheckMsr, (Flags & SCENARIO_FLAG_CHECK_MSR) != 0);
    EXPECT_EQ(Got.WantMsrLines, D["want_msr"].get<uint8_t>());
  }
}

// One change to a good file, the checksum made right again unless the case is about it.
struct BadBlob {
  const char *What;
  // Edits a private copy of the good blob and may change its length. A plain function pointer
  // suffices because the lambdas capture nothing.
  void (*Damage)(Bytes &);
  bool KeepCrc;  // leave the checksum as the damage left it
  // A piece of text that the reader's reason must contain, not the whole reason.
  const char *Why;
  size_t Record;  // SIZE_MAX: the fault is in the header
};

constexpr size_t HEADER = SCENARIO_BLOB_HEADER_SIZE;
constexpr size_t RECORD = SCENARIO_BLOB_RECORD_SIZE;
// The folder's first scenario runs over the recording transport, with variable writes ready.
constexpr size_t SECOND = HEADER + RECORD;

// Header cases come first, then cases that damage the second record. Using the second one shows
// that the reader reports the record's real index, 1, and not just zero.
const BadBlob BAD_BLOBS[] = {
    {"empty", [](Bytes &B) { B.clear(); }, true, "header", SIZE_MAX},
    {"cut inside the header", [](Bytes &B) { B.resize(20); }, true, "header", SIZE_MAX},
    {"another magic", [](Bytes &B) { B[0] = 'X'; }, false, "QSCN", SIZE_MAX},
    {"version 1", [](Bytes &B) { B[4] = 1; }, false, "version", SIZE_MAX},
    {"version 2, without the PCI path", [](Bytes &B) { B[4] = 2; }, false, "version", SIZE_MAX},
    {"record size 168, version 2's", [](Bytes &B) { B[14] = 168; }, false, "record size", SIZE_MAX},
    {"version 0x100", [](Bytes &B) { B[5] = 1; }, false, "version", SIZE_MAX},
    {"record size 144, version 1's", [](Bytes &B) { B[14] = 144; }, false, "record size", SIZE_MAX},
    {"last byte missing", [](Bytes &B) { B.pop_back(); }, false, "total size", SIZE_MAX},
    {"a byte too many",
     [](Bytes &B) {
       B.push_back(0);
       // The size field has to follow the extra byte; otherwise the total size would be the
       // mismatch, not the count of records.
       Put32(B, 8, uint32_t(B.size()));
     },
     false, "size is not", SIZE_MAX},
    {"count above the records", [](Bytes &B) { B[12] = uint8_t(B[12] + 1); }, false, "size is not",
     SIZE_MAX},
    {"count above the harness's table", [](Bytes &B) { B[12] = 65; }, false, "64", SIZE_MAX},
    {"reserved header dword", [](Bytes &B) { B[23] = 1; }, false, "reserved", SIZE_MAX},
    {"one bit flipped in a record", [](Bytes &B) { B[SECOND + 40] ^= 0x10; }, true, "checksum",
     SIZE_MAX},
    {"checksum off by one", [](Bytes &B) { B[16] ^= 1; }, true, "checksum", SIZE_MAX},
    {"name without its NUL",
     [](Bytes &B) {
       for (size_t I = 0; I < SCENARIO_NAME_SIZE; ++I) B[SECOND + I] = 'a';
     },
     false, "name", 1},
    {"empty name", [](Bytes &B) { B[SECOND] = 0; }, false, "name", 1},
    {"name with a blank", [](Bytes &B) { B[SECOND + 1] = ' '; }, false, "name", 1},
    {"bytes after the name's NUL", [](Bytes &B) { B[SECOND + 31] = 'x'; }, false, "name", 1},
    {"unknown flag", [](Bytes &B) { B[SECOND + 33] |= 0x40; }, false, "flag", 1},
    {"UART padding", [](Bytes &B) { B[SECOND + 83] = 1; }, false, "reserved", 1},
    {"reserved dword before the board's checks", [](Bytes &B) { B[SECOND + 143] = 1; }, false,
     "reserved", 1},
    {"record tail", [](Bytes &B) { B[SECOND + 167] = 1; }, false, "reserved", 1},
    // The PCI path (the second record's board has none).
    {"a PCI path of nine entries", [](Bytes &B) { B[SECOND + 168] = 9; }, false, "8 entries", 1},
    {"PCI flags without a path", [](Bytes &B) { B[SECOND + 169] = 1; }, false, "PCI flags", 1},
    {"unknown PCI flag",
     [](Bytes &B) {
       // With a path of one entry, flags are permitted, which leaves the unknown bit as the thing
       // to refuse.
       B[SECOND + 168] = 1;
       B[SECOND + 169] = 0x08;
     },
     false, "PCI flags", 1},
    {"PCI padding", [](Bytes &B) { B[SECOND + 171] = 1; }, false, "reserved PCI", 1},
    {"a PCI entry beyond the path's length", [](Bytes &B) { B[SECOND + 172] = 3; }, false,
     "beyond its length", 1},
    {"a PCI device number of 32",
     [](Bytes &B) {
       B[SECOND + 168] = 1;
       B[SECOND + 172] = 32;
     },
     false, "device 31", 1},
    {"a staged command beyond bits 2:0",
     [](Bytes &B) {
       B[SECOND + 168] = 1;
       // The high byte of the entry's 16-bit command, so the value becomes 0x0100, bit 8.
       B[SECOND + 179] = 0x01;
     },
     false, "command", 1},
    {"bus numbers on the UART",
     [](Bytes &B) {
       // The last entry is the UART, so in a path of one the first entry is the UART.
       B[SECOND + 168] = 1;
       B[SECOND + 174] = 1;
     },
     false, "bridge fields on the UART", 1},
    {"a BAR on a bridge",
     [](Bytes &B) {
       // Two entries make the first one a bridge.
       B[SECOND + 168] = 2;
       B[SECOND + 180] = 0x01;
     },
     false, "a BAR on a bridge", 1},
    {"a wanted BAR without a path", [](Bytes &B) { B[SECOND + 268] = 1; }, false, "wanted BAR", 1},
    {"FIFO bits outside IIR 7:6", [](Bytes &B) { B[SECOND + 161] = 0x01; }, false, "FIFO bits", 1},
    {"unknown unload step", [](Bytes &B) { B[SECOND + 162] = 3; }, false, "unload step", 1},
    {"an unload after a start that fails",
     [](Bytes &B) {
       // Step 1 is Unload. The 0x80 below lands in the top byte of the wanted start status and
       // turns it into an error.
       B[SECOND + 162] = 1;
       B[SECOND + 151] = 0x80;
     },
     false, "unload", 1},
    {"MSR lines without the MSR check", [](Bytes &B) { B[SECOND + 163] = 0xB0; }, false, "MSR", 1},
    {"MSR change bits",
     [](Bytes &B) {
       // The flag lies above bit 7, hence the shift and the second flag byte. With the check on,
       // only the low bit of 0xB1, outside bits 7:4, is wrong.
       B[SECOND + 33] |= uint8_t(SCENARIO_FLAG_CHECK_MSR >> 8);
       B[SECOND + 163] = 0xB1;
     },
     false, "MSR", 1},
    {"variable of 65 bytes", [](Bytes &B) { B[SECOND + 97] = 65; }, false, "variable", 1},
    {"five later installs",
     [](Bytes &B) {
       // Makes the write path deferred, where later installs are allowed, so that the number 5,
       // over the limit of 4, is at fault.
       B[SECOND + 32] &= uint8_t(~SCENARIO_FLAG_WRITE_AT_ENTRY);
       B[SECOND + 98] = 5;
     },
     false, "installs", 1},
    {"later installs with writes ready", [](Bytes &B) { B[SECOND + 98] = 1; }, false,
     "later installs", 1},
    {"unknown BMC fault", [](Bytes &B) { B[SECOND + 100] = 4; }, false, "fault", 1},
    {"KCS options without the KCS path", [](Bytes &B) { B[SECOND + 108] = 'x'; }, false, "KCS", 1},
    {"a BMC fault without the KCS path", [](Bytes &B) { B[SECOND + 100] = 1; }, false, "KCS", 1},
    {"options with a control character",
     [](Bytes &B) {
       // Options need the KCS path; with it selected, the tab is what remains to refuse.
       B[SECOND + 32] |= uint8_t(SCENARIO_FLAG_KCS);
       B[SECOND + 108] = '\t';
     },
     false, "options", 1},
};

TEST(ScenarioBlob, DamagedFilesAreRefusedWithTheReason) {
  const Compiled &C = FolderBlob();
  // The cases write into the second record, so it must be there in full. This also stops the test
  // when the compile failed and the blob is empty.
  ASSERT_GE(C.Blob.size(), SECOND + RECORD) << "the folder needs two firmware scenarios";
  for (const BadBlob &Case : BAD_BLOBS) {
    SCOPED_TRACE(Case.What);
    Bytes B = C.Blob;
    Case.Damage(B);
    // A stale checksum would be a reason for refusal in itself and could hide the intended one.
    // Files shorter than a header have no room for the field and are left alone.
    if (!Case.KeepCrc && B.size() >= HEADER) FixCrc(B);
    std::vector<SCENARIO> S;
    const SCENARIO_BLOB_RESULT R = Read(B, S);
    EXPECT_FALSE(R.Valid);
    ASSERT_NE(R.Why, nullptr);
    EXPECT_NE(std::string(R.Why).find(Case.Why), std::string::npos) << R.Why;
    // The reader marks a fault outside the records with the largest UINTN, which the table writes
    // as SIZE_MAX.
    EXPECT_EQ(R.Record, Case.Record == SIZE_MAX ? ~UINTN(0) : Case.Record);
  }
}

TEST(ScenarioBlob, NoMoreScenariosThanTheCallerHolds) {
  const Compiled &C = FolderBlob();
  // Room for two only, so the refusal relies on the folder holding at least three scenarios.
  std::vector<SCENARIO> S(2);
  const SCENARIO_BLOB_RESULT R = ReadScenarioBlob(C.Blob.data(), C.Blob.size(), S.data(), 2);
  EXPECT_FALSE(R.Valid);
  // A null buffer is refused even when the size given is not zero.
  EXPECT_EQ(ReadScenarioBlob(nullptr, 100, S.data(), 2).Valid, false);
}

}  // namespace
