#include "FirmwareChain/BootHarness/Scenarios.h"

#include <Guid/ModuleGuids.h>
#include <Protocol/DebugMask.h>

#include "FirmwareChain/BootHarness/HarnessIo.h"
#include "FirmwareChain/BootHarness/PciStage.h"
#include "FirmwareChain/BootHarness/World.h"

namespace {

constexpr UINT8 CMOS_BAUD_INDEX = 0x6F;
constexpr UINT8 CMOS_MASK_INDEX = 0x7A;  // .. 0x7D, least significant first

constexpr UINT8 IIR_FIFO_BITS = 0xC0;
constexpr UINT8 MSR_LINES = 0xF0;  // DCD, RI, DSR, CTS; the low nibble holds their changes

}  // namespace

namespace {

// ---- Verdicts on the debug console ------------------------------------------------------------

class VERDICTS {
 public:
  explicit VERDICTS(const CHAR8 *Scenario) : mScenario(Scenario) {}

  void Expect(const CHAR8 *What, UINT64 Got, UINT64 Want) {
    Begin("CHECK ", What);
    if (Got == Want) {
      Say(": PASS\n");
      return;
    }
    mFailed++;
    Say(": FAIL got ");
    SayHex(Got);
    Say(" want ");
    SayHex(Want);
    Say("\n");
  }

  void ExpectTrue(const CHAR8 *What, bool Holds) { Expect(What, Holds ? 1 : 0, 1); }
  // Checks that printed their own CHECK lines (PciStage.h).
  void Add(UINTN Failed) { mFailed += Failed; }

  // "INFO <scenario> <key> " then the caller's words, then a line feed from EndInfo.
  void Info(const CHAR8 *Key) { Begin("INFO ", Key); }
  void EndInfo() { Say("\n"); }

  bool Passed() const { return mFailed == 0; }
  UINTN Failed() const { return mFailed; }

 private:
  void Begin(const CHAR8 *Kind, const CHAR8 *What) {
    Say(Kind);
    Say(mScenario);
    Say(" ");
    Say(What);
  }

  const CHAR8 *mScenario;
  UINTN mFailed = 0;
};

// A debug mask interface of the harness's own, put on the driver's image handle before the
// driver starts so that the driver's own installation there fails.
EFI_STATUS EFIAPI OccupantGet(DEBUG_MASK_INTERFACE *, UINT64 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI OccupantSet(DEBUG_MASK_INTERFACE *, UINT64) { return EFI_UNSUPPORTED; }
DEBUG_MASK_INTERFACE mOccupant = {0, OccupantGet, OccupantSet};

// A debugger attached to QEMU clears this to let the harness start the driver.
volatile UINT8 mWaitForDebugger = 1;

void MarkSerialPorts(const CHAR8 *Name) {
  for (UINT16 Base : SERIAL_PORTS) {
    UartWriteText(Base, "\r\n@@QUORVEL-HARNESS ");
    UartWriteText(Base, Name);
    UartWriteText(Base, "@@\r\n");
  }
}

void SetUpCmos(const SCENARIO &Scenario) {
  CmosWrite(CMOS_BAUD_INDEX, Scenario.CmosBaud);
  for (UINT8 Byte = 0; Byte < 4; Byte++) {
    CmosWrite(static_cast<UINT8>(CMOS_MASK_INDEX + Byte),
              static_cast<UINT8>(Scenario.CmosMask >> (8 * Byte)));
  }
}

void SetUpUarts(const UART_PRESET (&Presets)[2]) {
  for (UINTN Port = 0; Port < 2; Port++) {
    const UART_PRESET &Preset = Presets[Port];
    UartProgram(SERIAL_PORTS[Port], Preset.Lcr, Preset.Divisor, Preset.Fcr, Preset.Mcr);
  }
}

void SayVariable(VERDICTS &Verdicts, const CHAR8 *Key, UINTN Size) {
  Verdicts.Info(Key);
  if (Size == 0) {
    Say(" absent");
  } else {
    Say(" ");
    SayDec(Size);
    Say(" bytes");
  }
  Verdicts.EndInfo();
}

// The chipset state the driver's serial bring-up changes, put back before each load so that
// each scenario shows the writes of its own driver image. On q35 the LPC bridge (00:1f.0) has
// the decode dword at 0x80 and reads it back; the sideband bridge (00:1f.1) does not exist.
constexpr UINT8 LPC_DEVICE = 31;
constexpr UINT8 LPC_DECODE_REGISTER = 0x80;
constexpr UINT32 LPC_DECODE_PROGRAMMED = 0x340B1010;  // enables << 16 | ranges
constexpr UINT32 CF8_AFTER_BRING_UP = 0x8000F880;     // the decode write's address stays latched
UINT32 mFirmwareLpcDecode = 0;
bool mFirmwareLpcDecodeSaved = false;

void PrepareChipset() {
  if (!mFirmwareLpcDecodeSaved) {
    mFirmwareLpcDecode = PciConfigRead32(0, LPC_DEVICE, 0, LPC_DECODE_REGISTER);
    mFirmwareLpcDecodeSaved = true;
  }
  PciConfigWrite32(0, LPC_DEVICE, 0, LPC_DECODE_REGISTER, mFirmwareLpcDecode);
}

EFI_TPL CurrentTpl() {
  EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Tpl);
  return Tpl;
}

void CheckPlatform(VERDICTS &Verdicts, const EFI_LOADED_IMAGE_PROTOCOL *Loaded, UINT32 Cf8Before,
                   UINT32 Cf8, bool DriverRan) {
  UINT32 Decode = PciConfigRead32(0, LPC_DEVICE, 0, LPC_DECODE_REGISTER);
  Verdicts.Info("chipset lpc-decode=");
  SayHex(Decode);
  Say(" firmware-value=");
  SayHex(mFirmwareLpcDecode);
  Say(" cf8=");
  SayHex(Cf8);
  Verdicts.EndInfo();
  if (DriverRan) {
    Verdicts.Expect("lpc.decode-dword", Decode, LPC_DECODE_PROGRAMMED);
    // The kit puts 0xCF8 back after each configuration access, so the PCI path's walks
    // leave the bring-up's address latched too.
    Verdicts.Expect("lpc.cf8-left-latched", Cf8, CF8_AFTER_BRING_UP);
  } else {
    // An entry that refuses before its constructors leaves the chipset as the firmware had it.
    Verdicts.Expect("lpc.decode-untouched", Decode, mFirmwareLpcDecode);
    Verdicts.Expect("lpc.cf8-untouched", Cf8, Cf8Before);
  }
  // The driver raised the TPL only to learn it and disabled interrupts only around PCI
  // accesses: both must be back as the harness had them.
  Verdicts.Expect("tpl-after-start", CurrentTpl(), TPL_APPLICATION);
  Verdicts.ExpectTrue("interrupts-enabled-after-start", InterruptsEnabled());
  // Subsystem 11 makes the loader place the image in boot-services memory.
  if (Loaded != nullptr) {
    Verdicts.Expect("image.code-type", Loaded->ImageCodeType, EfiBootServicesCode);
    Verdicts.Expect("image.data-type", Loaded->ImageDataType, EfiBootServicesData);
  }
}

void CheckRequest(VERDICTS &Verdicts, const SCENARIO &Scenario, const UINT8 *UuidData) {
  const IPMI_RECORD &Record = IpmiRecord();
  Verdicts.Info("ipmi.calls ");
  SayDec(Record.Calls);
  Verdicts.EndInfo();
  Verdicts.Expect("ipmi.calls", Record.Calls, Scenario.WantRequest ? 1 : 0);
  if (!Scenario.WantRequest || Record.Calls == 0) {
    return;
  }
  Verdicts.Info("ipmi.request netfn=");
  SayHex(Record.NetFunction);
  Say(" lun=");
  SayHex(Record.Lun);
  Say(" cmd=");
  SayHex(Record.Command);
  Say(" size=");
  SayDec(Record.CommandDataSize);
  Say(" capacity=");
  SayDec(Record.ResponseCapacity);
  Say(Record.CommandData == UuidData ? " data=hob" : " data=elsewhere");
  Verdicts.EndInfo();
  Verdicts.Info("ipmi.data");
  for (UINTN Index = 0; Index < Record.CommandDataSize && Index < IPMI_DATA_CAPTURE; Index++) {
    Say(" ");
    SayByte(Record.Bytes[Index]);
  }
  Verdicts.EndInfo();

  Verdicts.ExpectTrue("ipmi.this-is-the-transport", Record.This == RecordingIpmiTransport());
  Verdicts.Expect("ipmi.netfn", Record.NetFunction, 0x30);
  Verdicts.Expect("ipmi.lun", Record.Lun, 0);
  Verdicts.Expect("ipmi.cmd", Record.Command, 0x41);
  // The request data is the HOB's own data, not a copy: the address 24 bytes into the HOB.
  Verdicts.ExpectTrue("ipmi.data-points-into-hob", Record.CommandData == UuidData);
  Verdicts.Expect("ipmi.size", Record.CommandDataSize, 16);
  bool SameBytes = true;
  for (UINTN Index = 0; Index < 16; Index++) {
    SameBytes = SameBytes && Record.Bytes[Index] == Scenario.Uuid[Index];
  }
  Verdicts.ExpectTrue("ipmi.data-is-the-uuid", SameBytes);
  Verdicts.ExpectTrue("ipmi.response-buffer", Record.ResponseData != nullptr);
  Verdicts.ExpectTrue("ipmi.response-size-pointer", !Record.ResponseSizeNull);
  Verdicts.Expect("ipmi.response-capacity", Record.ResponseCapacity, 1);
}

void CheckVariable(VERDICTS &Verdicts, const SCENARIO &Scenario) {
  UINTN After = MfgSystemUuidSize();
  if (Scenario.Path == VARIABLE_WRITE_PATH::Immediate) {
    SayVariable(Verdicts, "variable.after", After);
    Verdicts.Expect("variable.size-after", After,
                    Scenario.WantVariableGone ? 0 : Scenario.VariableSize);
    return;
  }
  // Deferred: nothing may happen until variable writes are announced, then every
  // announcement deletes the variable (written again before each when the scenario says so).
  SayVariable(Verdicts, "variable.after-start", After);
  Verdicts.Expect("variable.kept-until-write-ready", After, Scenario.VariableSize);
  constexpr const CHAR8 *AFTER_INSTALL[SCENARIO_LATER_INSTALLS_MAX] = {
      "variable.after-first-install", "variable.after-second-install",
      "variable.after-third-install", "variable.after-fourth-install"};
  for (UINTN Install = 0; Install < Scenario.InstallLater && Install < SCENARIO_LATER_INSTALLS_MAX;
       Install++) {
    if (Scenario.RewriteVariableBeforeEach) {
      Verdicts.Expect("variable.rewritten", WriteMfgSystemUuid(Scenario.VariableSize), EFI_SUCCESS);
    }
    Verdicts.Expect("variable-write.install", InstallVariableWriteArch(), EFI_SUCCESS);
    After = MfgSystemUuidSize();
    SayVariable(Verdicts, AFTER_INSTALL[Install], After);
    Verdicts.Expect("variable.gone-after-install", After,
                    Scenario.WantVariableGone ? 0 : Scenario.VariableSize);
  }
}

void CheckMaskProtocol(VERDICTS &Verdicts, const SCENARIO &Scenario, EFI_HANDLE Driver,
                       bool Resident) {
  DEBUG_MASK_INTERFACE *Mask = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(Driver, &gDebugMaskProtocolGuid, reinterpret_cast<VOID **>(&Mask));
  // Whether the driver's own interface is there, for the comparison with the simulation.
  Verdicts.Info("mask.protocol ours=");
  SayDec(!EFI_ERROR(Status) && Mask != &mOccupant ? 1 : 0);
  Verdicts.EndInfo();
  if (!Resident) {
    // The firmware unloaded the image whose entry failed: its handle went with it.
    Verdicts.ExpectTrue("mask.gone-with-the-image", EFI_ERROR(Status));
    return;
  }
  Verdicts.Expect("mask.on-image-handle", Status, EFI_SUCCESS);
  if (EFI_ERROR(Status)) {
    return;
  }
  if (Scenario.OccupyMaskProtocol) {
    Verdicts.ExpectTrue("mask.occupant-kept", Mask == &mOccupant);
    return;
  }
  Verdicts.Expect("mask.revision", Mask->Revision, DEBUG_MASK_INTERFACE_REVISION);
  // A record filled in by a run-time constructor, which no firmware runs, is all zeros.
  bool Callable = Mask->DebugMaskGet != nullptr && Mask->DebugMaskSet != nullptr;
  Verdicts.ExpectTrue("mask.operations-present", Callable);
  if (!Callable) {
    return;
  }
  UINT64 Current = 0xDEADDEADDEADDEADULL;
  Verdicts.Expect("mask.get", Mask->DebugMaskGet(Mask, &Current), EFI_SUCCESS);
  Verdicts.Info("mask ");
  SayHex(Current);
  Verdicts.EndInfo();
  Verdicts.Expect("mask.settled", Current, Scenario.WantMask);
  // Only the low 32 bits are kept; Get gives them back zero-extended.
  Verdicts.Expect("mask.set", Mask->DebugMaskSet(Mask, 0x1234567887654321ULL), EFI_SUCCESS);
  UINT64 Replaced = 0;
  Mask->DebugMaskGet(Mask, &Replaced);
  Verdicts.Expect("mask.get-after-set", Replaced, 0x87654321ULL);
  Verdicts.Expect("mask.get-null", Mask->DebugMaskGet(Mask, nullptr), EFI_INVALID_PARAMETER);
  Mask->DebugMaskSet(Mask, Current);
}

void CheckUarts(VERDICTS &Verdicts, const SCENARIO &Scenario) {
  struct PORT {
    UINT16 Base;
    const CHAR8 *Lcr;
    const CHAR8 *Divisor;
    const CHAR8 *Mcr;
    const CHAR8 *Fifo;
    const CHAR8 *Msr;
  };
  constexpr PORT PORTS[] = {
      {COM1_BASE, "com1.lcr", "com1.divisor", "com1.mcr", "com1.fifo", "com1.modem-lines"},
      {COM2_BASE, "com2.lcr", "com2.divisor", "com2.mcr", "com2.fifo", "com2.modem-lines"},
  };
  for (const PORT &Port : PORTS) {
    UART_STATE State = UartReadState(Port.Base);
    // Without ISA COM1/COM2 a port answers only where a board UART decodes; elsewhere it
    // reads all ones, and there is nothing to check.
    if (Scenario.Pci.NoLegacySerial && State.Lcr == 0xFF) {
      Verdicts.Info("uart.absent ");
      SayHex(Port.Base);
      Verdicts.EndInfo();
      continue;
    }
    Verdicts.Info("uart ");
    SayHex(Port.Base);
    Say(" lcr=");
    SayHex(State.Lcr);
    Say(" divisor=");
    SayDec(State.Divisor);
    Say(" mcr=");
    SayHex(State.Mcr);
    Say(" iir=");
    SayHex(State.Iir);
    Say(" msr=");
    SayHex(State.Msr);
    Verdicts.EndInfo();
    Verdicts.Expect(Port.Lcr, State.Lcr, Scenario.WantLcr);
    Verdicts.Expect(Port.Divisor, State.Divisor, Scenario.WantDivisor);
    Verdicts.Expect(Port.Mcr, State.Mcr, Scenario.WantMcr);
    // FCR cannot be read back; IIR bits 7:6 show whether the FIFOs are on.
    Verdicts.Expect(Port.Fifo, State.Iir & IIR_FIFO_BITS, Scenario.WantFifoBits);
    // The modem lines the port reports: what the console's flow control reads before each byte.
    if (Scenario.CheckMsr) {
      Verdicts.Expect(Port.Msr, State.Msr & MSR_LINES, Scenario.WantMsrLines);
    }
  }
}

// ---- The KCS chain ------------------------------------------------------------------------------

// What the BMC holds before the driver runs, in the scenarios where it stays: none of its
// bytes is one of the system UUID's, so a partial write shows.
constexpr UINT8 BMC_GUID_BEFORE[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                       0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};

void SayBytes(const UINT8 *Bytes, UINTN Size) {
  for (UINTN Index = 0; Index < Size; Index++) {
    Say(" ");
    SayByte(Bytes[Index]);
  }
}

bool SameBytes(const UINT8 *A, const UINT8 *B, UINTN Size) {
  for (UINTN Index = 0; Index < Size; Index++) {
    if (A[Index] != B[Index]) {
      return false;
    }
  }
  return true;
}

// In place of the recording transport: the transport driver, loaded fresh with the scenario's
// options, and the simulator told what this scenario is and what to do with the request.
void PrepareKcs(VERDICTS &Verdicts, const SCENARIO &Scenario, const UINT8 *UuidData,
                KCS_CHAIN *Chain) {
  if (UuidData != nullptr) {
    Verdicts.Info("hob.uuid");
    SayBytes(UuidData, 16);
    Verdicts.EndInfo();
  }
  Verdicts.Expect("ipmi.recording-withdrawn", WithdrawRecordingIpmiTransport(), EFI_SUCCESS);
  Verdicts.Expect(
      "kcs.transport-loaded",
      LoadKcsTransport(Scenario.Kcs.Options[0] != 0 ? Scenario.Kcs.Options : nullptr, Chain),
      EFI_SUCCESS);
  if (Chain->Record == nullptr) {
    return;
  }
  const KCS_INTERFACE &Kcs = Chain->Record->Kcs;
  Verdicts.Info("kcs.transport data-port=");
  SayHex(Kcs.DataPort);
  Say(" status-port=");
  SayHex(Kcs.StatusPort);
  Say(" wait-limit-us=");
  SayDec(Kcs.WaitLimitUs);
  Verdicts.EndInfo();
  if (!Scenario.Kcs.BmcReachable) {
    return;
  }
  // The simulator's log files the set-up, the driver's request and the checks under three
  // labels, so that the runner finds the driver's request alone under the scenario's name.
  Verdicts.Expect("bmc.labelled", BmcLabel(*Chain, Scenario.Name, ":setup"), EFI_SUCCESS);
  Verdicts.Expect("bmc.guid-before-written", BmcWriteGuid(*Chain, BMC_GUID_BEFORE), EFI_SUCCESS);
  Verdicts.Info("bmc.guid-before");
  SayBytes(BMC_GUID_BEFORE, sizeof(BMC_GUID_BEFORE));
  Verdicts.EndInfo();
  if (Scenario.Kcs.Fault != BMC_FAULT::None) {
    Verdicts.Expect("bmc.fault-armed",
                    BmcArmFault(*Chain, Scenario.Kcs.Fault, Scenario.Kcs.FaultCode, IPMI_NET_FN_OEM,
                                IPMI_CMD_OEM_SET_SYSTEM_GUID),
                    EFI_SUCCESS);
  }
  Verdicts.Expect("bmc.labelled-for-the-driver", BmcLabel(*Chain, Scenario.Name), EFI_SUCCESS);
}

void SayTransfer(VERDICTS &Verdicts, const KCS_LAST_REQUEST &Last, UINT64 StartUs) {
  Verdicts.Info("kcs.driver-request netfn=");
  SayHex(Last.NetFunction);
  Say(" cmd=");
  SayHex(Last.Command);
  Say(" status=");
  SayHex(Last.Status);
  Say(" responded=");
  SayDec(Last.Responded ? 1 : 0);
  Say(" cc=");
  SayHex(Last.CompletionCode);
  Say(" received=");
  SayDec(Last.Transfer.Received);
  Say(" failed-at=");
  SayDec(static_cast<UINT64>(Last.Transfer.FailedAt));
  Say(" kcs-status=");
  SayHex(Last.Transfer.LastStatus);
  Say(" aborted=");
  SayDec(Last.Transfer.Aborted ? 1 : 0);
  Say(" abort-completed=");
  SayDec(Last.Transfer.AbortCompleted ? 1 : 0);
  Say(" abort-code=");
  SayHex(Last.Transfer.AbortCode);
  Say(" recovered=");
  SayDec(Last.Transfer.Recovered ? 1 : 0);
  Say(" stalled-us=");
  SayDec(Last.Transfer.WaitedUs);
  Say(" start-image-us=");
  SayDec(StartUs);
  Verdicts.EndInfo();
}

// Round trips through the whole chain, each kind of request Rounds times.
void MeasureChain(VERDICTS &Verdicts, const KCS_CHAIN &Chain, const UINT8 *Uuid) {
  constexpr UINTN ROUNDS = 32;
  struct KIND {
    const CHAR8 *Key;
    UINT8 NetFunction;
    UINT8 Command;
    const UINT8 *Data;
    UINT8 DataSize;
  };
  const KIND KINDS[] = {
      {"kcs.timing get-device-id", IPMI_NET_FN_APP, IPMI_CMD_GET_DEVICE_ID, nullptr, 0},
      {"kcs.timing get-system-guid", IPMI_NET_FN_APP, IPMI_CMD_GET_SYSTEM_GUID, nullptr, 0},
      {"kcs.timing oem-set-system-guid", IPMI_NET_FN_OEM, IPMI_CMD_OEM_SET_SYSTEM_GUID, Uuid, 16},
  };
  BmcLabel(Chain, "timing");  // the runner's figures come from the harness, not the log
  for (const KIND &Kind : KINDS) {
    UINT64 Least = ~0ULL;
    UINT64 Most = 0;
    UINT64 Total = 0;
    UINTN Failed = 0;
    for (UINTN Round = 0; Round < ROUNDS; Round++) {
      UINT8 Response[32];
      UINT8 Size = sizeof(Response);
      UINT64 Start = NowUs();
      EFI_STATUS Status = KcsRequest(Chain, Kind.NetFunction, Kind.Command, Kind.Data,
                                     Kind.DataSize, Response, &Size);
      UINT64 Took = NowUs() - Start;
      Failed += EFI_ERROR(Status) ? 1 : 0;
      Least = Took < Least ? Took : Least;
      Most = Took > Most ? Took : Most;
      Total += Took;
    }
    Verdicts.Info(Kind.Key);
    Say(" rounds=");
    SayDec(ROUNDS);
    Say(" min-us=");
    SayDec(Least);
    Say(" mean-us=");
    SayDec(Total / ROUNDS);
    Say(" max-us=");
    SayDec(Most);
    Say(" failed=");
    SayDec(Failed);
    Verdicts.EndInfo();
    Verdicts.Expect("kcs.timing-requests-succeed", Failed, 0);
  }
}

// The driver's one request as the transport saw it, and what the BMC holds afterwards.
void CheckBmc(VERDICTS &Verdicts, const SCENARIO &Scenario, const KCS_CHAIN &Chain,
              const KCS_LAST_REQUEST &Driver, UINT32 RequestsBefore, UINT64 StartUs) {
  const KCS_SETUP &Want = Scenario.Kcs;
  if (Chain.Record == nullptr) {
    Verdicts.ExpectTrue("kcs.transport-present", false);
    return;
  }
  SayTransfer(Verdicts, Driver, StartUs);
  if (Want.DrainLate) {
    // QEMU answers a request the BMC ignores with 0xC3 once 4 s have passed; until then the
    // interface is not the harness's to use.
    UINT64 Waited = DrainLateAnswer(Chain, 6'000'000);
    Verdicts.Info("kcs.late-answer-after-us ");
    SayDec(Waited);
    Verdicts.EndInfo();
  }
  Verdicts.Expect("kcs.driver-requests", Driver.Requests - RequestsBefore, 1);
  Verdicts.Expect("kcs.netfn", Driver.NetFunction, IPMI_NET_FN_OEM);
  Verdicts.Expect("kcs.cmd", Driver.Command, IPMI_CMD_OEM_SET_SYSTEM_GUID);
  Verdicts.Expect("kcs.status", Driver.Status, Want.WantStatus);
  Verdicts.Expect("kcs.responded", Driver.Responded ? 1 : 0, Want.WantResponded ? 1 : 0);
  if (Want.WantResponded) {
    Verdicts.Expect("kcs.completion-code", Driver.CompletionCode, Want.WantCompletionCode);
  }

  // Read back: Get System GUID through the same chain.
  if (Want.BmcReachable) {
    Verdicts.Expect("bmc.labelled-for-the-check", BmcLabel(Chain, Scenario.Name, ":check"),
                    EFI_SUCCESS);
    if (Want.DrainLate) {
      // QEMU's late answer was still in the interface: this first transfer after it had to
      // abort the interface back to idle before it could start.
      Verdicts.ExpectTrue("kcs.next-transfer-recovered-the-interface",
                          Chain.Record->Last.Transfer.Recovered);
    }
  }
  UINT8 Held[16];
  UINT8 Code = 0;
  EFI_STATUS Status = BmcReadGuid(Chain, Held, &Code);
  Verdicts.Info("bmc.read-back status=");
  SayHex(Status);
  Say(" cc=");
  SayHex(Code);
  Say(" guid");
  SayBytes(Held, sizeof(Held));
  Verdicts.EndInfo();
  if (!Want.BmcReachable) {
    // Whatever kept the driver's request from the BMC keeps this one from it too.
    Verdicts.Expect("bmc.read-back-status", Status, Want.WantStatus);
    if (Want.WantResponded) {
      Verdicts.Expect("bmc.read-back-cc", Code, Want.WantCompletionCode);
    }
    return;
  }
  Verdicts.Expect("bmc.read-back-status", Status, EFI_SUCCESS);
  const UINT8 *Expected = Want.WantGuidStored ? Scenario.Uuid : BMC_GUID_BEFORE;
  Verdicts.ExpectTrue(Want.WantGuidStored ? "bmc.holds-the-hob-guid" : "bmc.guid-unchanged",
                      SameBytes(Held, Expected, sizeof(Held)));
  if (Want.Measure) {
    MeasureChain(Verdicts, Chain, Scenario.Uuid);
  }
}

void FinishKcs(VERDICTS &Verdicts, const SCENARIO &Scenario, KCS_CHAIN *Chain) {
  if (Chain->Record != nullptr && Scenario.Kcs.BmcReachable) {
    BmcLabel(*Chain, "");
  }
  Verdicts.Expect("kcs.transport-withdrawn", WithdrawKcsTransport(Chain), EFI_SUCCESS);
  Verdicts.Expect("ipmi.recording-reinstalled", InstallRecordingIpmiTransport(), EFI_SUCCESS);
}

// ---- Unloading the driver -----------------------------------------------------------------------

// The agent that holds the debug mask protocol open for the refused unload: a handle of the
// harness's own with only this private protocol on it. It has no driver binding, so the
// firmware cannot stop it when the driver's uninstall tries to disconnect the open.
// {5E0C8A3B-7F14-4D62-9B1E-2C6A40D7F391}
constexpr EFI_GUID HARNESS_AGENT_GUID = {
    0x5E0C8A3B, 0x7F14, 0x4D62, {0x9B, 0x1E, 0x2C, 0x6A, 0x40, 0xD7, 0xF3, 0x91}};
UINT8 mAgentTag = 0;

EFI_LOADED_IMAGE_PROTOCOL *LoadedImageOf(EFI_HANDLE Handle, EFI_STATUS *Status) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  *Status =
      gBS->HandleProtocol(Handle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  return EFI_ERROR(*Status) ? nullptr : Loaded;
}

// How many handles that carry the debug mask protocol are this one.
UINTN MaskHandlesThatAre(EFI_HANDLE Driver) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gDebugMaskProtocolGuid, nullptr, &Count,
                                        &Handles))) {
    return 0;
  }
  UINTN Same = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    Same += Handles[Index] == Driver ? 1 : 0;
  }
  gBS->FreePool(Handles);
  return Same;
}

// After a successful unload nothing of the image may be left: not its handle, not its debug
// mask protocol; and when its variable-write notification was pending, an install of the
// protocol must not call into the freed image (the variable it would delete stays).
void CheckUnloaded(VERDICTS &Verdicts, const SCENARIO &Scenario, EFI_HANDLE Driver) {
  EFI_STATUS ImageStatus = EFI_SUCCESS;
  LoadedImageOf(Driver, &ImageStatus);
  DEBUG_MASK_INTERFACE *Mask = nullptr;
  EFI_STATUS MaskStatus =
      gBS->HandleProtocol(Driver, &gDebugMaskProtocolGuid, reinterpret_cast<VOID **>(&Mask));
  Verdicts.Info("unload.image-handle loaded-image-status=");
  SayHex(ImageStatus);
  Say(" mask-status=");
  SayHex(MaskStatus);
  Verdicts.EndInfo();
  Verdicts.ExpectTrue("unload.image-gone", EFI_ERROR(ImageStatus));
  Verdicts.ExpectTrue("unload.mask-protocol-gone", EFI_ERROR(MaskStatus));
  Verdicts.Expect("unload.mask-handles-of-the-image", MaskHandlesThatAre(Driver), 0);
  if (Scenario.Path != VARIABLE_WRITE_PATH::Deferred) {
    return;
  }
  Verdicts.Expect("unload.variable-write-install", InstallVariableWriteArch(), EFI_SUCCESS);
  UINTN After = MfgSystemUuidSize();
  SayVariable(Verdicts, "unload.variable-after-install", After);
  Verdicts.Expect("unload.variable-kept", After, Scenario.VariableSize);
}

// A refused unload leaves the image as it was: resident, its protocol working, its unload
// handler attached, and a pending variable-write notification still armed. Once the agent
// lets go, the same unload succeeds.
void CheckRefusedUnload(VERDICTS &Verdicts, const SCENARIO &Scenario, EFI_HANDLE Driver,
                        EFI_HANDLE Agent) {
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = LoadedImageOf(Driver, &Status);
  Verdicts.Expect("unload.refused-image-stays", Status, EFI_SUCCESS);
  Verdicts.ExpectTrue("unload.refused-handler-kept",
                      Loaded != nullptr && Loaded->Unload != nullptr);
  DEBUG_MASK_INTERFACE *Mask = nullptr;
  Status = gBS->HandleProtocol(Driver, &gDebugMaskProtocolGuid, reinterpret_cast<VOID **>(&Mask));
  Verdicts.Expect("unload.refused-mask-stays", Status, EFI_SUCCESS);
  if (!EFI_ERROR(Status) && Mask != nullptr && Mask->DebugMaskGet != nullptr) {
    UINT64 Current = 0;
    Verdicts.Expect("unload.refused-mask-get", Mask->DebugMaskGet(Mask, &Current), EFI_SUCCESS);
    Verdicts.Expect("unload.refused-mask-value", Current, Scenario.WantMask);
  }
  if (Scenario.Path == VARIABLE_WRITE_PATH::Deferred) {
    Verdicts.Expect("unload.refused-variable-write-install", InstallVariableWriteArch(),
                    EFI_SUCCESS);
    UINTN After = MfgSystemUuidSize();
    SayVariable(Verdicts, "unload.refused-variable-after-install", After);
    Verdicts.Expect("unload.refused-notification-kept", After, 0);
    Verdicts.Expect("unload.variable-rewritten", WriteMfgSystemUuid(Scenario.VariableSize),
                    EFI_SUCCESS);
  }
  auto Close = reinterpret_cast<EFI_CLOSE_PROTOCOL>(gBS->CloseProtocol);
  Verdicts.Expect("unload.agent-closed", Close(Driver, &gDebugMaskProtocolGuid, Agent, Driver),
                  EFI_SUCCESS);
  Status = gBS->UnloadImage(Driver);
  Verdicts.Info("unload.status-after-close ");
  SayHex(Status);
  Verdicts.EndInfo();
  Verdicts.Expect("unload.after-close", Status, EFI_SUCCESS);
  CheckUnloaded(Verdicts, Scenario, Driver);
}

void RunUnload(VERDICTS &Verdicts, const SCENARIO &Scenario, EFI_HANDLE Driver) {
  if (Scenario.Unload == UNLOAD_STEP::None) {
    return;
  }
  EFI_HANDLE Agent = nullptr;
  if (Scenario.Unload == UNLOAD_STEP::Refused) {
    Verdicts.Expect("unload.agent-installed",
                    gBS->InstallProtocolInterface(&Agent, &HARNESS_AGENT_GUID, EFI_NATIVE_INTERFACE,
                                                  &mAgentTag),
                    EFI_SUCCESS);
    VOID *Held = nullptr;
    auto Open = reinterpret_cast<EFI_OPEN_PROTOCOL>(gBS->OpenProtocol);
    Verdicts.Expect(
        "unload.mask-opened-by-driver",
        Open(Driver, &gDebugMaskProtocolGuid, &Held, Agent, Driver, EFI_OPEN_PROTOCOL_BY_DRIVER),
        EFI_SUCCESS);
  }
  UINTN BreakpointsBefore = BreakpointCount();
  EFI_STATUS Status = gBS->UnloadImage(Driver);
  // An assertion in the unload's path raises its breakpoint after the boot's were counted.
  Verdicts.Info("unload.status ");
  SayHex(Status);
  Say(" breakpoints=");
  SayDec(BreakpointCount() - BreakpointsBefore);
  Verdicts.EndInfo();
  Verdicts.Expect("unload.status", Status, Scenario.WantUnloadStatus);
  if (Scenario.Unload == UNLOAD_STEP::Unload) {
    CheckUnloaded(Verdicts, Scenario, Driver);
    return;
  }
  CheckRefusedUnload(Verdicts, Scenario, Driver, Agent);
  Verdicts.Expect("unload.agent-removed",
                  gBS->UninstallProtocolInterface(Agent, &HARNESS_AGENT_GUID, &mAgentTag),
                  EFI_SUCCESS);
}

}  // namespace

bool RunScenario(const SCENARIO &Scenario, const RUN_CONTEXT &Context) {
  VERDICTS Verdicts(Scenario.Name);
  Say("BEGIN ");
  Say(Scenario.Name);
  Say("\n");
  Verdicts.Add(StagePciPath(Scenario));
  MarkSerialPorts(Scenario.Name);

  SetUpCmos(Scenario);
  SetUpUarts(Scenario.Uarts);
  ArmIpmiTransport(Scenario.IpmiReply);
  Verdicts.Expect("variable.written", WriteMfgSystemUuid(Scenario.VariableSize), EFI_SUCCESS);
  UINTN Before = MfgSystemUuidSize();
  SayVariable(Verdicts, "variable.before", Before);

  const UINT8 *UuidData = nullptr;
  Verdicts.Expect("hob-list.installed",
                  InstallScenarioHobList(Scenario.UuidHob, Scenario.Uuid, Scenario.MaskHob,
                                         Scenario.HobMask, &UuidData),
                  EFI_SUCCESS);
  if (Scenario.Path == VARIABLE_WRITE_PATH::Deferred) {
    UINTN Removed = RemoveVariableWriteArch();
    Verdicts.Info("variable-write.removed ");
    SayDec(Removed);
    Verdicts.EndInfo();
    Verdicts.ExpectTrue("variable-write.removed", Removed >= 1);
  }
  KCS_CHAIN Chain = {};
  UINT32 RequestsBefore = 0;
  if (Scenario.Ipmi == IPMI_PATH::Kcs) {
    PrepareKcs(Verdicts, Scenario, UuidData, &Chain);
    RequestsBefore = Chain.Record != nullptr ? Chain.Record->Last.Requests : 0;
  }
  ResetBreakpoints();

  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EFI_HANDLE Driver = nullptr;
  EFI_STATUS Status = BuildFilePath(u"\\Quorvel.efi", &Path);
  if (!EFI_ERROR(Status)) {
    Status = gBS->LoadImage(FALSE, gImageHandle, Path, nullptr, 0, &Driver);
  }
  Verdicts.Expect("load-image", Status, EFI_SUCCESS);
  if (!EFI_ERROR(Status)) {
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
    UINT64 Base = 0;
    UINT64 Size = 0;
    if (!EFI_ERROR(gBS->HandleProtocol(Driver, &gEfiLoadedImageProtocolGuid,
                                       reinterpret_cast<VOID **>(&Loaded)))) {
      Base = reinterpret_cast<UINT64>(Loaded->ImageBase);
      Size = Loaded->ImageSize;
    }
    SetCrashContext(Scenario.Name, Base, Size);
    Verdicts.Info("driver.image base=");
    SayHex(Base);
    Say(" size=");
    SayHex(Size);
    Verdicts.EndInfo();

    if (Scenario.OccupyMaskProtocol) {
      Verdicts.Expect("mask.occupied",
                      gBS->InstallProtocolInterface(&Driver, &gDebugMaskProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, &mOccupant),
                      EFI_SUCCESS);
    }
    if (Context.WaitForDebugger) {
      Say("GDB driver-base=");
      SayHex(Base);
      Say(" wait-flag=");
      SayHex(reinterpret_cast<UINT64>(&mWaitForDebugger));
      Say("\n");
      while (mWaitForDebugger != 0) {
        __asm__ __volatile__("pause");
      }
    }

    PrepareChipset();
    UINT32 Cf8Before = PortIn32(PCI_ADDRESS_PORT);
    UINTN ExitDataSize = 0;
    CHAR16 *ExitData = nullptr;
    UINT64 StartedAt = NowUs();
    Status = gBS->StartImage(Driver, &ExitDataSize, &ExitData);
    // Read first: nothing of the firmware's may touch 0xCF8 before the check does.
    UINT32 Cf8 = PortIn32(PCI_ADDRESS_PORT);
    UINT64 StartUs = NowUs() - StartedAt;
    // The driver's request, before the harness's own requests replace it.
    KCS_LAST_REQUEST DriverRequest =
        Chain.Record != nullptr ? Chain.Record->Last : KCS_LAST_REQUEST{};
    RestoreFirmwareHobList();
    Verdicts.Info("start.status ");
    SayHex(Status);
    Verdicts.EndInfo();
    Verdicts.Info("system-table.revision ");
    SayHex(gST->Hdr.Revision);
    Verdicts.EndInfo();
    Verdicts.Expect("start-image", Status, Scenario.WantStartStatus);
    // The firmware unloads a driver whose entry fails: then its handle and memory are gone.
    EFI_STATUS ImageStatus = EFI_SUCCESS;
    if (LoadedImageOf(Driver, &ImageStatus) == nullptr) {
      Loaded = nullptr;
    }
    bool Resident = !EFI_ERROR(ImageStatus);
    Verdicts.Info("image.after-start loaded-image-status=");
    SayHex(ImageStatus);
    Verdicts.EndInfo();
    Verdicts.Expect("image.resident-after-start", Resident ? 1 : 0,
                    EFI_ERROR(Scenario.WantStartStatus) ? 0 : 1);

    UINTN Breakpoints = BreakpointCount();
    Verdicts.Info("breakpoints ");
    SayDec(Breakpoints);
    if (Breakpoints != 0) {
      Say(" last-at=image+");
      SayHex(LastBreakpointRip() - Base);
    }
    Verdicts.EndInfo();
    Verdicts.Expect("breakpoints", Breakpoints, Scenario.WantBreakpoints);
    if (Breakpoints != 0) {
      UINT64 Rip = LastBreakpointRip();
      Verdicts.ExpectTrue("breakpoint-in-driver", Rip > Base && Rip <= Base + Size);
    }
    CheckPlatform(Verdicts, Loaded, Cf8Before, Cf8, !EFI_ERROR(Scenario.WantStartStatus));
    if (Scenario.Ipmi == IPMI_PATH::Kcs) {
      CheckBmc(Verdicts, Scenario, Chain, DriverRequest, RequestsBefore, StartUs);
    } else {
      CheckRequest(Verdicts, Scenario, UuidData);
    }
    CheckVariable(Verdicts, Scenario);
    CheckMaskProtocol(Verdicts, Scenario, Driver, Resident);
    CheckUarts(Verdicts, Scenario);
    Verdicts.Add(ObservePciPath(Scenario));
    if (Resident) {
      RunUnload(Verdicts, Scenario, Driver);
    }
  } else {
    RestoreFirmwareHobList();
  }
  if (Scenario.Ipmi == IPMI_PATH::Kcs) {
    FinishKcs(Verdicts, Scenario, &Chain);
  }

  Say("SCENARIO ");
  Say(Scenario.Name);
  if (Verdicts.Passed()) {
    Say(": PASS\n");
  } else {
    Say(": FAIL (");
    SayDec(Verdicts.Failed());
    Say(" checks)\n");
  }
  return Verdicts.Passed();
}
