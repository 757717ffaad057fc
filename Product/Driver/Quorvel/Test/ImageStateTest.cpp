// The one reset covers the whole image state. The writable globals are not listed by hand:
// the product library's symbol table names them, this program's own symbol table places
// them, and every one of them must come back to its load-time value after the reset. A global
// that its library's reset leaves out, or a library whose reset is missing from
// ResetModuleGlobalsToLoadState, fails here by name.
//
// Runs as its own program: at its start no product code has run, so what the globals hold
// then is what a fresh load of the image finds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define QUORVEL_TEST_UNDER_ASAN 1
#endif
#endif

#include "Product/Kit/UefiServicesTableLib.h"
#include "Simulation/FreshImage.h"

namespace {

// One line of `objdump -t`: address, seven flag columns, section, size, (in a program, a
// version column,) name.
const std::regex SYMBOL_LINE(R"(^([0-9a-f]+) (.{7}) (\S+)\t([0-9a-f]+)\s.*?(\S+)$)");
// An archive member's heading in `objdump -t`.
const std::regex MEMBER_LINE(R"(^(\S+):\s+file format)");

struct SYMBOL {
  std::string Object;  // the archive member that defines it
  std::string Name;
  uint64_t Address;
  uint64_t Size;
};

std::vector<std::string> RunLines(const std::string &Command) {
  std::vector<std::string> Lines;
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) {
    return Lines;
  }
  char Buffer[4096];
  while (std::fgets(Buffer, sizeof Buffer, Pipe) != nullptr) {
    std::string Line(Buffer);
    if (!Line.empty() && Line.back() == '\n') {
      Line.pop_back();
    }
    Lines.push_back(Line);
  }
  pclose(Pipe);
  return Lines;
}

// Sections whose contents the program may change: initialised and zeroed data. Relocated
// constants (.data.rel.ro) are read-only once loaded.
bool Writable(const std::string &Section) {
  if (Section.rfind(".data.rel.ro", 0) == 0) {
    return false;
  }
  return Section.rfind(".data", 0) == 0 || Section.rfind(".bss", 0) == 0;
}

// The data objects in writable sections of File, an object file, an archive or a program.
// Names of the compiler's own instrumentation (sanitizers, coverage) begin with "__".
std::vector<SYMBOL> WritableObjects(const std::string &File) {
  std::vector<SYMBOL> Symbols;
  std::string Object;
  for (const std::string &Line : RunLines("objdump -t '" + File + "'")) {
    std::smatch Match;
    if (std::regex_search(Line, Match, MEMBER_LINE)) {
      Object = Match[1];
      continue;
    }
    if (!std::regex_match(Line, Match, SYMBOL_LINE)) {
      continue;
    }
    const std::string Flags = Match[2];
    const std::string Section = Match[3];
    const std::string Name = Match[5];
    if (Flags[6] != 'O' || !Writable(Section) || Name.rfind("__", 0) == 0) {
      continue;
    }
    Symbols.push_back({Object, Name, std::stoull(Match[1].str(), nullptr, 16),
                       std::stoull(Match[4].str(), nullptr, 16)});
  }
  return Symbols;
}

// Under AddressSanitizer a global's symbol also covers the poisoned red zone behind it: the
// object is the bytes before the first poisoned one.
uint64_t ObjectBytes(const uint8_t *Begin, uint64_t SymbolSize) {
#ifdef QUORVEL_TEST_UNDER_ASAN
  const void *Poisoned = __asan_region_is_poisoned(const_cast<uint8_t *>(Begin), SymbolSize);
  if (Poisoned != nullptr) {
    return uint64_t(static_cast<const uint8_t *>(Poisoned) - Begin);
  }
#endif
  (void)Begin;
  return SymbolSize;
}

TEST(ImageState, TheResetPutsEveryWritableGlobalOfTheProductBack) {
  const std::vector<SYMBOL> Product = WritableObjects(QUORVEL_LOGIC_LIBRARY);
  std::map<std::string, std::string> ObjectOf;
  for (const SYMBOL &Symbol : Product) {
    ObjectOf[Symbol.Name] = Symbol.Object;
  }
  // The service globals are always among them: without them the listing itself failed.
  ASSERT_TRUE(ObjectOf.count("gST") == 1 && ObjectOf.count("gBS") == 1)
      << "objdump listed " << Product.size() << " writable objects in " QUORVEL_LOGIC_LIBRARY;

  // Where the program holds them: its symbol table's addresses, moved by where it was loaded.
  std::vector<SYMBOL> Placed;
  // Named by its path: objdump's own /proc/self/exe would be objdump.
  char Program[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", Program, sizeof Program - 1), 0);
  for (const SYMBOL &Symbol : WritableObjects(Program)) {
    if (ObjectOf.count(Symbol.Name) != 0) {
      Placed.push_back(Symbol);
    }
  }
  uint64_t Bias = 0;
  for (const SYMBOL &Symbol : Placed) {
    if (Symbol.Name == "gST") {
      Bias = reinterpret_cast<uint64_t>(&gST) - Symbol.Address;
    }
  }
  for (SYMBOL &Symbol : Placed) {
    Symbol.Address += Bias;
    Symbol.Size = ObjectBytes(reinterpret_cast<const uint8_t *>(Symbol.Address), Symbol.Size);
  }
  std::set<std::string> Found;
  for (const SYMBOL &Symbol : Placed) {
    Found.insert(Symbol.Name);
  }
  for (const auto &[Name, Object] : ObjectOf) {
    EXPECT_EQ(Found.count(Name), 1u) << Name << " of " << Object << " is not in this program";
  }

  // Load-time values, then every byte changed, then the one reset.
  std::vector<std::vector<uint8_t>> LoadTime;
  for (const SYMBOL &Symbol : Placed) {
    auto *Bytes = reinterpret_cast<uint8_t *>(Symbol.Address);
    LoadTime.emplace_back(Bytes, Bytes + Symbol.Size);
  }
  for (const SYMBOL &Symbol : Placed) {
    auto *Bytes = reinterpret_cast<uint8_t *>(Symbol.Address);
    for (uint64_t Index = 0; Index < Symbol.Size; Index++) {
      Bytes[Index] = uint8_t(~Bytes[Index]);
    }
  }
  ResetModuleGlobalsToLoadState();

  for (size_t Index = 0; Index < Placed.size(); Index++) {
    const SYMBOL &Symbol = Placed[Index];
    const auto *Bytes = reinterpret_cast<const uint8_t *>(Symbol.Address);
    EXPECT_EQ(std::memcmp(Bytes, LoadTime[Index].data(), Symbol.Size), 0)
        << Symbol.Name << " of " << ObjectOf[Symbol.Name]
        << " is not put back by ResetModuleGlobalsToLoadState (Simulation/FreshImage.h)";
  }
}

}  // namespace
