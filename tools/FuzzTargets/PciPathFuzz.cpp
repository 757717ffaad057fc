// Fuzz target: the PCI path walk that locates a console UART behind PCI-to-PCI bridges, with
// arbitrary configuration-space contents (and writable bits) for the bridges and the UART,
// arbitrary path tables and arbitrary location settings.
//
// A model of the walk, written from its rules, runs on a copy of the configuration spaces and
// says what must happen. Invariants: the result is 0 or a base inside the innermost window; the
// configuration writes are exactly the BAR assignment and the turning on that the walk does,
// none of them before its checks pass; no configuration access goes to a function outside the
// path; the FCR write of a UART brought out of D3 comes after every configuration write, once
// the bridges above it decode; a second walk gives the same result; the configuration cycles
// the machine's trace calls lost are the ones the model's routing loses. The path's functions
// form a chain of bridges, and a configuration cycle reaches a function only when the bridges'
// bus numbers lead it down that chain to the bridge the function sits behind.
#include <array>
#include <map>
#include <set>

#include <ModuleSettings.h>

#include "Product/Library/DualUartConsole/SerialPortLib.h"
#include "Simulation/FreshImage.h"
#include "Simulation/Invariants/InvariantChecks.h"
#include "Simulation/ScopedSettings.h"
#include "tools/FuzzTargets/FuzzSupport.h"

namespace {

constexpr size_t MAX_ENTRIES = 5;  // bridges and the UART
constexpr uint8_t PATH_END = 0xFF;

uint32_t Key(uint8_t Bus, uint8_t Device, uint8_t Function) {
  return uint32_t(Bus) << 8 | uint32_t(Device & 0x1F) << 3 | (Function & 0x7);
}

std::string KeyName(uint32_t Key) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "%02x:%02x.%x", Key >> 8, (Key >> 3) & 0x1F, Key & 7);
  return Text;
}

struct ConfigSpace {
  std::array<uint8_t, 256> Bytes{};
  std::array<uint8_t, 256> Writable{};
};

struct ConfigWrite {
  uint32_t Function;
  uint16_t Offset;
  unsigned Width;
  uint32_t Value;
  bool operator==(const ConfigWrite &Other) const {
    return Function == Other.Function && Offset == Other.Offset && Width == Other.Width &&
           Value == Other.Value;
  }
};

std::string Describe(const std::vector<ConfigWrite> &Writes) {
  std::string Text;
  for (const ConfigWrite &Write : Writes) {
    char Line[64];
    std::snprintf(Line, sizeof Line, " %s+0x%02X w%u <- 0x%X;", KeyName(Write.Function).c_str(),
                  Write.Offset, 8 * Write.Width, Write.Value);
    Text += Line;
  }
  return Text.empty() ? " none" : Text;
}

// The configuration spaces as the walk's rules see them: absent functions read all ones and
// ignore writes; a write changes only the writable bits. A function that the bridges' bus
// numbers do not lead to (RouteTo) reads and ignores writes the same way.
class ConfigModel {
 public:
  static constexpr uint32_t HOST = 0xFFFFFFFF;  // the parent of what sits on bus 0
  std::map<uint32_t, ConfigSpace> Spaces;
  std::vector<ConfigWrite> Writes;
  std::set<uint32_t> Touched;
  size_t Lost = 0;  // cycles the bridges lose (IsLost)
  // Where each function sits: behind the bridge of the path entry before it, or on bus 0.
  std::map<uint32_t, uint32_t> Parents;

  void Place(uint32_t Function, const uint32_t *Parent) {
    Parents[Function] = Parent != nullptr ? *Parent : HOST;
  }

  uint32_t Read(uint32_t Function, uint16_t Offset, unsigned Width) {
    Touched.insert(Function);
    auto Found = Spaces.find(Function);
    if (IsLost(Function)) {
      ++Lost;
    }
    if (Found != Spaces.end() && !Reached(Function)) {
      Found = Spaces.end();
    }
    uint32_t Value = 0;
    for (unsigned Byte = 0; Byte < Width; ++Byte) {
      Value |= uint32_t(Found == Spaces.end() ? 0xFF : Found->second.Bytes[Offset + Byte])
               << (8 * Byte);
    }
    return Value;
  }

  void Write(uint32_t Function, uint16_t Offset, unsigned Width, uint32_t Value) {
    Touched.insert(Function);
    Writes.push_back({Function, Offset, Width, Value});
    if (IsLost(Function)) {
      ++Lost;
    }
    const auto Found = Spaces.find(Function);
    if (Found == Spaces.end() || !Reached(Function)) {
      return;
    }
    for (unsigned Byte = 0; Byte < Width; ++Byte) {
      uint8_t &Target = Found->second.Bytes[Offset + Byte];
      const uint8_t Mask = Found->second.Writable[Offset + Byte];
      Target = uint8_t((Target & ~Mask) | (uint8_t(Value >> (8 * Byte)) & Mask));
    }
  }

 private:
  struct Route {
    bool Reached = false;
    std::vector<uint32_t> Crossed;  // the bridges it went through, from bus 0 down
  };

  bool IsBridge(const ConfigSpace &Space) const { return (Space.Bytes[0x0E] & 0x7F) == 0x01; }

  // Type 1 routing from bus 0 down the tree, as QEMU looks a bus up: among the functions on
  // the secondary side of the bridge reached so far, a bridge whose secondary bus is the target
  // takes the cycle (even with its subordinate below it) and the cycle has arrived; otherwise
  // the first bridge, by device and function, whose bus range holds the target takes it and
  // the search goes on behind it.
  Route RouteTo(uint32_t Bus) const {
    Route Result;
    if (Bus == 0) {
      Result.Reached = true;
      return Result;
    }
    uint32_t At = HOST;
    for (size_t Step = 0; Step <= Spaces.size(); ++Step) {
      const uint32_t *Exact = nullptr;
      const uint32_t *Range = nullptr;
      for (const auto &[Key, Space] : Spaces) {
        if (Parents.at(Key) != At || !IsBridge(Space)) {
          continue;
        }
        if (Space.Bytes[0x19] == Bus) {
          Exact = Exact != nullptr ? Exact : &Key;
        } else if (Space.Bytes[0x19] <= Bus && Bus <= Space.Bytes[0x1A]) {
          Range = Range != nullptr ? Range : &Key;
        }
      }
      if (Exact != nullptr) {
        Result.Crossed.push_back(*Exact);
        Result.Reached = true;
        return Result;
      }
      if (Range == nullptr) {
        return Result;
      }
      Result.Crossed.push_back(*Range);
      At = *Range;
    }
    return Result;
  }

  // A function is reached when a cycle for its bus arrives on the side of the bridge it sits
  // behind (the host's side for bus 0).
  bool Reached(uint32_t Function) const {
    const Route Way = RouteTo(Function >> 8);
    const uint32_t Arrived = Way.Crossed.empty() ? HOST : Way.Crossed.back();
    return Way.Reached && Arrived == Parents.at(Function);
  }

  bool Below(uint32_t Function, uint32_t Bridge) const {
    for (uint32_t Up = Parents.at(Function); Up != HOST; Up = Parents.at(Up)) {
      if (Up == Bridge) {
        return true;
      }
    }
    return false;
  }

  // A cycle is lost when a function answers to its bus, device and function but the bridges
  // do not lead there, or when a bridge took it, found no way on, and a function of that
  // device and function number sits below that bridge at another bus number; otherwise an
  // unreached cycle simply finds nothing.
  bool IsLost(uint32_t Function) const {
    if (Spaces.count(Function) != 0) {
      return !Reached(Function);
    }
    const Route Way = RouteTo(Function >> 8);
    if (Way.Reached || Way.Crossed.empty()) {
      return false;
    }
    for (const auto &[Key, Space] : Spaces) {
      if ((Key & 0xFF) == (Function & 0xFF) && Below(Key, Way.Crossed.back())) {
        return true;
      }
    }
    return false;
  }
};

struct Expectation {
  uint64_t Base = 0;
  bool WindowKnown = false;
  uint64_t WindowLow = 0, WindowHigh = 0;  // I/O: 4 KB units; memory: bridge register form
  bool FcrWrite = false;                   // the UART came out of D3 and gets FCR again
};

// The walk, from its rules, on the model.
Expectation ModelWalk(ConfigModel &Model, const SERIAL_PCI_PATH_ENTRY *Path) {
  Expectation Result;
  if (Path[0].Device == PATH_END) {
    Result.Base = gSettings.SerialBaseAddress;
    return Result;
  }
  const bool Mmio = gSettings.SerialUseMmio;
  uint32_t IoLow = 0, IoHigh = 0xF;
  uint32_t MemLow = 0, MemHigh = 0xFFF0;
  uint8_t Bus = 0;
  size_t Last = 0;
  auto IoUnit = [&](uint32_t F, uint16_t Low, uint16_t Upper) {
    const uint32_t Byte = Model.Read(F, Low, 1);
    return (Byte & 1) == 0 ? Byte >> 4 : Model.Read(F, Upper, 2) << 4 | Byte >> 4;
  };
  for (; Path[Last + 1].Device != PATH_END; ++Last) {
    const uint32_t F = Key(Bus, Path[Last].Device, Path[Last].Function);
    const uint32_t Secondary = Model.Read(F, 0x19, 1);
    const uint32_t Subordinate = Model.Read(F, 0x1A, 1);
    Bus = uint8_t(Secondary);
    if (Secondary == 0 || Secondary > Subordinate) {
      return Result;
    }
    if (Mmio) {
      const uint32_t Limit = Model.Read(F, 0x22, 2) & 0xFFF0;
      const uint32_t Base = Model.Read(F, 0x20, 2) & 0xFFF0;
      if (Limit < Base || Base < MemLow || Base > MemHigh || Limit > MemHigh) {
        return Result;
      }
      MemLow = Base;
      MemHigh = Limit;
    } else {
      const uint32_t Limit = IoUnit(F, 0x1D, 0x32);
      const uint32_t Base = IoUnit(F, 0x1C, 0x30);
      if (Limit < Base || Base < IoLow || Base > IoHigh || Limit > IoHigh) {
        return Result;
      }
      IoLow = Base;
      IoHigh = Limit;
    }
  }
  const uint32_t Uart = Key(Bus, Path[Last].Device, Path[Last].Function);
  const uint32_t Mask = Mmio ? 0xFFFFFFF0 : 0xFFFFFFF8;
  int Bar = -1;
  for (int Index = 0; Index < 6 && Bar < 0; ++Index) {
    if ((Model.Read(Uart, uint16_t(0x10 + 4 * Index), 4) & 1) == (Mmio ? 0u : 1u)) {
      Bar = Index;
    }
  }
  if (Bar < 0) {
    return Result;
  }
  const uint16_t BarOffset = uint16_t(0x10 + 4 * Bar);
  uint64_t Base = Model.Read(Uart, BarOffset, 4) & Mask;
  if (Base == 0) {
    Base = uint32_t(gSettings.SerialBaseAddress) & Mask;
    Model.Write(Uart, BarOffset, 4, uint32_t(Base));
  }
  Result.WindowKnown = true;
  Result.WindowLow = Mmio ? MemLow : IoLow;
  Result.WindowHigh = Mmio ? MemHigh : IoHigh;
  const uint64_t Unit = Mmio ? (Base >> 16) & 0xFFF0 : Base >> 12;
  if (Unit < Result.WindowLow || Unit > Result.WindowHigh) {
    return Result;
  }
  const uint16_t Decode = Mmio ? 0x0002 : 0x0001;
  auto TurnOn = [&](uint32_t F, const SERIAL_PCI_PATH_ENTRY &Entry) {
    Model.Write(F, 0x04, 2, Model.Read(F, 0x04, 2) | Decode);
    if (Entry.PowerControlOffset != 0 && (Model.Read(F, Entry.PowerControlOffset, 2) & 3) != 0) {
      Model.Write(F, Entry.PowerControlOffset, 2,
                  Model.Read(F, Entry.PowerControlOffset, 2) & 0xFFFC);
      return true;
    }
    return false;
  };
  // FCR is written only after the bridges are on; the walk does not look at them for it.
  Result.FcrWrite = TurnOn(Uart, Path[Last]);
  Bus = 0;
  for (size_t Index = 0; Index < Last; ++Index) {
    const uint32_t F = Key(Bus, Path[Index].Device, Path[Index].Function);
    TurnOn(F, Path[Index]);
    Bus = uint8_t(Model.Read(F, 0x19, 1));
  }
  Result.Base = Base;
  return Result;
}

struct Platform {
  std::vector<SERIAL_PCI_PATH_ENTRY> Path;
  ConfigModel Model;
};

// Builds the path's functions from the input, both in the machine and in the model.
Platform BuildPlatform(FuzzedDataProvider &Input, sim::Machine &Machine) {
  Platform World;
  const size_t Entries = Input.ConsumeIntegralInRange<size_t>(0, MAX_ENTRIES);
  for (size_t Index = 0; Index < Entries; ++Index) {
    SERIAL_PCI_PATH_ENTRY Entry{};
    Entry.Device = Input.ConsumeIntegral<uint8_t>();
    Entry.Function = Input.ConsumeIntegral<uint8_t>();
    // A power control offset is a configuration register reached with 16-bit accesses: even,
    // past the standard header and below 0x100, as a board file must give it (so the walk's
    // power-state write never lands on the header's bus numbers or header type).
    Entry.PowerControlOffset =
        Input.ConsumeBool() ? 0 : uint16_t(2 * Input.ConsumeIntegralInRange<int>(0x20, 0x7F));
    World.Path.push_back(Entry);
  }
  World.Path.push_back({PATH_END, 0, 0});

  // Only the path's functions exist; the standard platform's are taken away.
  Machine.RemovePciFunction(0, 0, 0);
  Machine.RemovePciFunction(0, 0x1F, 0);
  Machine.Sideband().SetAbsent(true);

  // The path's functions form a chain, each on the secondary side of the bridge before it
  // (the first on bus 0), and each answers at that bridge's secondary bus. A function with no
  // bridge before it (the entry before is absent or no bridge) is left absent, and so is a
  // second one at a bus number the path has had already (after a bridge whose secondary bus
  // points back), so that every bus number names one function.
  uint8_t Bus = 0;
  std::set<uint8_t> BusesUsed;
  sim::PciFunction *Above = nullptr;  // the bridge the next function sits behind
  uint32_t AboveKey = 0;
  bool Orphan = false;  // the entry before is absent or no bridge
  for (size_t Index = 0; World.Path[Index].Device != PATH_END; ++Index) {
    const SERIAL_PCI_PATH_ENTRY &Entry = World.Path[Index];
    const uint32_t F = Key(Bus, Entry.Device, Entry.Function);
    const bool Present =
        Input.ConsumeIntegralInRange<int>(0, 7) != 0 && !Orphan && BusesUsed.insert(Bus).second;
    if (Present && World.Model.Spaces.count(F) == 0) {
      ConfigSpace Space;
      const std::vector<uint8_t> Bytes = Input.ConsumeBytes<uint8_t>(256);
      std::copy(Bytes.begin(), Bytes.end(), Space.Bytes.begin());
      // A bridge entry is mostly a bridge (header type 1), so that walks get past it; with
      // bit 6 of its header type byte set it keeps whatever the input gave.
      const bool BridgeEntry = World.Path[Index + 1].Device != PATH_END;
      if (BridgeEntry && (Space.Bytes[0x0E] & 0x40) == 0) {
        Space.Bytes[0x0E] = uint8_t((Space.Bytes[0x0E] & 0x80) | 0x01);
      }
      auto SetMask = [&](uint16_t Offset, unsigned Width, uint32_t Mask) {
        for (unsigned Byte = 0; Byte < Width; ++Byte) {
          Space.Writable[Offset + Byte] = uint8_t(Mask >> (8 * Byte));
        }
      };
      SetMask(0x04, 2, Input.ConsumeIntegral<uint16_t>());
      for (uint16_t Bar = 0; Bar < 6; ++Bar) {
        SetMask(uint16_t(0x10 + 4 * Bar), 4, Input.ConsumeIntegral<uint32_t>());
      }
      if (Entry.PowerControlOffset != 0) {
        SetMask(Entry.PowerControlOffset, 2, Input.ConsumeIntegral<uint16_t>());
      }
      sim::PciFunction &Function =
          Machine.AddPciFunction(uint8_t(F >> 8), Entry.Device, Entry.Function);
      for (uint16_t Offset = 0; Offset < 256; ++Offset) {
        Function.Write8(Offset, Space.Bytes[Offset]);
        Function.SetWritableMask(Offset, 1, Space.Writable[Offset]);
      }
      if (Above != nullptr) {
        Machine.MovePciFunction(Function, Above);
      }
      World.Model.Spaces[F] = Space;
      World.Model.Place(F, Above != nullptr ? &AboveKey : nullptr);
      Above = Function.IsBridge() ? &Function : nullptr;
      AboveKey = F;
    }
    Orphan = Present ? Above == nullptr : true;
    const auto Found = World.Model.Spaces.find(F);
    Bus = Found == World.Model.Spaces.end() ? 0xFF : Found->second.Bytes[0x19];
  }
  return World;
}

std::vector<ConfigWrite> PciWritesIn(const std::vector<sim::Access> &Trace, size_t From,
                                     std::set<uint32_t> *Functions) {
  std::vector<ConfigWrite> Writes;
  for (size_t Index = From; Index < Trace.size(); ++Index) {
    const sim::Access &Access = Trace[Index];
    if (Access.kind != sim::Access::Kind::PciRead && Access.kind != sim::Access::Kind::PciWrite) {
      continue;
    }
    const uint32_t F = uint32_t(Access.address >> 12) & 0xFFFF;
    const uint32_t Function = (F >> 8) << 8 | ((F >> 3) & 0x1F) << 3 | (F & 7);
    Functions->insert(Function);
    if (Access.kind == sim::Access::Kind::PciWrite) {
      Writes.push_back(
          {Function, uint16_t(Access.address & 0xFF), Access.width, uint32_t(Access.value)});
    }
  }
  return Writes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::ArmMachineInvariants();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider Input(Data, Size);
  fuzz::Guarded([&] {
    ResetModuleGlobalsToLoadState();
    ScopedSettings Settings;
    Settings->SerialUseMmio = Input.ConsumeBool() ? TRUE : FALSE;
    Settings->SerialRegisterStride = Input.ConsumeBool() ? 1 : 4;
    Settings->SerialFifoControl = Input.ConsumeIntegral<uint8_t>();
    Settings->SerialBaseAddress = Input.ConsumeBool() ? 0x3F8 : Input.ConsumeIntegral<uint64_t>();

    sim::ScopedMachine Machine;
    Platform World = BuildPlatform(Input, *Machine);
    Settings->SerialPciDevicePath = World.Path.data();

    for (int Call = 0; Call < 2; ++Call) {
      ConfigModel &Model = World.Model;
      Model.Writes.clear();
      Model.Touched.clear();
      Model.Lost = 0;
      const Expectation Expected = ModelWalk(Model, World.Path.data());
      const uint64_t Fcr = Expected.Base + 2 * uint64_t(gSettings.SerialRegisterStride);

      Machine->ClearTrace();
      uint64_t Base = 0;
      {
        // Only the UART at the new base answers FCR: nothing else may be reached off the bus.
        std::unique_ptr<sim::ExpectUnclaimedAccesses> FcrOnly;
        // Configuration cycles the model says the bridges lose are meant (counted below).
        std::unique_ptr<sim::ExpectUnclaimedAccesses> LostCycles;
        if (Model.Lost != 0) {
          LostCycles = std::make_unique<sim::ExpectUnclaimedAccesses>(
              sim::PciConfigAddress(0, 0, 0, 0), sim::PciConfigAddress(0xFF, 0x1F, 7, 0xFF));
        }
        if (Expected.FcrWrite) {
          FcrOnly = std::make_unique<sim::ExpectUnclaimedAccesses>(
              gSettings.SerialUseMmio ? Fcr : uint16_t(Fcr),
              gSettings.SerialUseMmio ? Fcr : uint16_t(Fcr));
        }
        Base = LocateSerialRegisterBase();
      }

      const std::string Where = "call " + std::to_string(Call + 1) + ": ";
      FUZZ_CHECK(Base == Expected.Base, Where + "located " + std::to_string(Base) +
                                            ", the walk's rules give " +
                                            std::to_string(Expected.Base));
      if (Base != 0 && World.Path[0].Device != PATH_END) {
        const uint64_t Unit = gSettings.SerialUseMmio ? (Base >> 16) & 0xFFF0 : Base >> 12;
        FUZZ_CHECK(
            Expected.WindowKnown && Unit >= Expected.WindowLow && Unit <= Expected.WindowHigh,
            Where + "a base outside the innermost window");
      }
      const std::vector<sim::Access> &Trace = Machine->Trace();
      std::set<uint32_t> Functions;
      const std::vector<ConfigWrite> Writes = PciWritesIn(Trace, 0, &Functions);
      FUZZ_CHECK(Writes == Model.Writes, Where + "configuration writes" + Describe(Writes) +
                                             ", expected" + Describe(Model.Writes));
      for (uint32_t Function : Functions) {
        FUZZ_CHECK(Model.Touched.count(Function) == 1, Where + "a configuration access to " +
                                                           KeyName(Function) +
                                                           ", which is not on the path");
      }
      // Besides configuration cycles, only the FCR of a UART just brought to D0.
      size_t Others = 0;
      size_t LostConfigCycles = 0;
      size_t LastConfigWrite = 0;
      size_t FcrAt = 0;
      for (size_t At = 0; At < Trace.size(); ++At) {
        const sim::Access &Access = Trace[At];
        const bool Config =
            Access.kind == sim::Access::Kind::PciRead || Access.kind == sim::Access::Kind::PciWrite;
        LostConfigCycles += Config && !Access.lost.empty() ? 1 : 0;
        LastConfigWrite = Access.kind == sim::Access::Kind::PciWrite ? At : LastConfigWrite;
        // Configuration cycles are dword address writes and word or dword data writes; the
        // FCR write is the only byte write.
        const bool IoWrite =
            Access.kind == sim::Access::Kind::IoWrite &&
            (Access.width == 1 || Access.address < 0xCF8 || Access.address > 0xCFF);
        if (IoWrite || Access.kind == sim::Access::Kind::MmioWrite) {
          ++Others;
          FcrAt = At;
          FUZZ_CHECK(Expected.FcrWrite && Access.value == (gSettings.SerialFifoControl & 0x21) &&
                         Access.address == (gSettings.SerialUseMmio ? Fcr : uint16_t(Fcr)),
                     Where + "a write outside configuration space: " + Access.Describe());
        }
        FUZZ_CHECK(Access.kind != sim::Access::Kind::IoRead ||
                       (Access.address >= 0xCF8 && Access.address <= 0xCFF),
                   Where + "the walk read a port: " + Access.Describe());
        FUZZ_CHECK(Access.kind != sim::Access::Kind::MmioRead,
                   Where + "the walk read memory: " + Access.Describe());
      }
      FUZZ_CHECK(Others == (Expected.FcrWrite ? 1u : 0u), Where + "the FCR write is missing");
      FUZZ_CHECK(!Expected.FcrWrite || FcrAt > LastConfigWrite,
                 Where + "the FCR write comes before the bridges above the UART are on");
      FUZZ_CHECK(LostConfigCycles == Model.Lost,
                 Where + std::to_string(LostConfigCycles) +
                     " configuration cycles lost at bridges, the routing rules give " +
                     std::to_string(Model.Lost));
    }
    ResetModuleGlobalsToLoadState();
  });
  return 0;
}
