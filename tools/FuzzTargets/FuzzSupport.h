// Shared by the fuzz targets: findings, the machine invariants, HOB list framing and a pair of
// scripted UARTs.
//
// A broken invariant prints what broke and traps, which libFuzzer records as a crash together
// with the input that caused it (run the target on that file to replay it).
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "Simulation/SimulatedMachine/Machine.h"

namespace fuzz {

[[noreturn]] void Fail(const std::string &Message);

#define FUZZ_CHECK(Condition, Message)                                         \
  do {                                                                         \
    if (!(Condition)) {                                                        \
      ::fuzz::Fail(std::string("check failed: " #Condition ": ") + (Message)); \
    }                                                                          \
  } while (false)

// Once per process: every simulated machine is held to the rules of InvariantChecks.h, and
// the first broken one is a finding.
void ArmMachineInvariants();

// Runs Body; an exception out of the simulated world (a tripped wait guard, an unexpected
// firmware call, a bus access of a width the CPU cannot make) is a finding.
template <typename Body>
void Guarded(Body &&Run) {
  try {
    Run();
  } catch (const sim::WaitGuardTripped &Error) {
    Fail(std::string("a wait never ended: ") + Error.what());
  } catch (const std::exception &Error) {
    Fail(std::string("exception out of the simulated world: ") + Error.what());
  }
}

// ---- HOB lists ----

struct FramedHob {
  size_t Offset;
  uint16_t Type;
  uint16_t Length;
};

// Arbitrary bytes laid out as the HOB list an earlier phase leaves in memory. The walks get no
// bound besides the list's own structure, so the bytes are completed the way that structure
// reads: a HOB that runs past the bytes is filled out with zeros to its stated length, and the
// list ends at the first HOB that ends a walk (an end HOB, or a length below the 8-byte header)
// or, if the bytes run out first, at an end HOB appended there. The block is allocated to
// exactly that size, so AddressSanitizer reports any read past the HOB that ends the list.
struct FramedHobList {
  std::unique_ptr<uint8_t[]> Bytes;
  size_t Size = 0;
  std::vector<FramedHob> Hobs;  // in walk order; the last one ends the walk

  uint8_t *Start() const { return Bytes.get(); }
  // The first GUID HOB named Guid that is at least MinLength bytes long, or nullptr.
  const uint8_t *FirstGuidHob(const void *Guid, uint16_t MinLength) const;
};

FramedHobList FrameHobList(const uint8_t *Data, size_t Size);

// ---- UARTs whose status registers follow a script ----

// A register read sequence: each read takes the next value; once the script is used up, every
// read returns Steady. Built from (value, repeat) pairs.
struct RegisterScript {
  std::vector<uint8_t> Values;
  size_t Next = 0;
  uint8_t Steady = 0;

  uint8_t Read() { return Next < Values.size() ? Values[Next++] : Steady; }
  void Fill(FuzzedDataProvider &Input, size_t MaxPairs, size_t MaxRepeat);
};

// One event on a scripted UART, in bus order across both UARTs.
struct UartEvent {
  int Uart;
  const char *Register;  // "THR", "LSR", "MSR", "IIR", "FCR", "LCR", "DLL", "DLM", "MCR", ...
  bool Write;
  uint8_t Value;
};

// A 16550 register file at an I/O base whose IIR, LSR and MSR follow scripts; every other
// register holds what was written. It replaces the machine's own UART at that base, and
// transmits instantly, so a target that is not about timing spends no polls on it.
class ScriptedUart {
 public:
  ScriptedUart(int Index, uint16_t Base, std::vector<UartEvent> *Log);

  void Attach(sim::Machine &Machine);

  RegisterScript Lsr{{}, 0, 0x60};  // steady: transmitter empty
  RegisterScript Msr{{}, 0, 0x30};  // steady: DSR and CTS
  RegisterScript Iir{{}, 0, 0xC1};  // steady: FIFOs enabled, no interrupt
  uint8_t Lcr = 0, Dll = 0, Dlm = 0, Mcr = 0, Ier = 0, Scr = 0;
  int Fcr = -1;              // last FCR write, -1 for none
  std::vector<uint8_t> Thr;  // every THR write, in order

 private:
  uint8_t Read(unsigned Index);
  void Write(unsigned Index, uint8_t Value);
  void Note(const char *Register, bool Write, uint8_t Value);

  int mIndex;
  uint16_t mBase;
  std::vector<UartEvent> *mLog;
};

// ---- Arguments ----

// An EFI_STATUS the way firmware returns them: mostly named ones, sometimes anything.
uint64_t PickStatus(FuzzedDataProvider &Input);

}  // namespace fuzz
