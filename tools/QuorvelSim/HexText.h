// Hex numbers as quorvel-sim's reports write them: 0x, upper-case digits, at least Digits of
// them (0: no leading zeros).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace qsim {

inline std::string Hex(uint64_t Value, int Digits = 0) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%0*llX", Digits, static_cast<unsigned long long>(Value));
  return Text;
}

}  // namespace qsim
