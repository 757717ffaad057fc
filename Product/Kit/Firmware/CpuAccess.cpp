// The image's half of the seam: one x86 instruction per primitive.
#include "Product/Kit/CpuAccess.h"

UINT8 CpuPortIn8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

UINT16 CpuPortIn16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

UINT32 CpuPortIn32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

void CpuPortOut8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port));
}

void CpuPortOut16(UINT16 Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port));
}

void CpuPortOut32(UINT16 Port, UINT32 Value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port));
}

// Volatile accesses: the compiler emits exactly one load or store of the width, in order.
UINT8 CpuMmioLoad8(UINTN Address) { return *reinterpret_cast<volatile UINT8 *>(Address); }

UINT32 CpuMmioLoad32(UINTN Address) { return *reinterpret_cast<volatile UINT32 *>(Address); }

void CpuMmioStore8(UINTN Address, UINT8 Value) {
  *reinterpret_cast<volatile UINT8 *>(Address) = Value;
}

void CpuMmioStore32(UINTN Address, UINT32 Value) {
  *reinterpret_cast<volatile UINT32 *>(Address) = Value;
}

BOOLEAN CpuInterruptsEnabled() {
  // The operand size follows the mode: pushfq/popq in the 64-bit image, pushfl/popl in the
  // 32-bit PEI module, which builds this file too.
  UINTN Flags;
  __asm__ __volatile__("pushf\n\tpop %0" : "=r"(Flags) : : "memory");
  return (Flags & 0x200) != 0 ? TRUE : FALSE;  // EFLAGS.IF
}

void CpuDisableInterrupts() { __asm__ __volatile__("cli" : : : "memory"); }

void CpuEnableInterrupts() { __asm__ __volatile__("sti" : : : "memory"); }

void CpuBreakpointTrap() { __asm__ __volatile__("int3" : : : "memory"); }
