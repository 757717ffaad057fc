// How a PCI-to-PCI bridge passes cycles from its primary bus to its secondary bus, the one
// rule every device model behind bridges is reached through (the machine gives it to their
// regions as the `upstream` hook, AddressMap.h).
//
//   - The functions form a tree: each sits on bus 0 or on the secondary side of one bridge,
//     and answers at the bus number that bridge's Secondary Bus register holds now.
//   - A type 1 configuration cycle for bus N goes down from bus 0. On each bus it goes to
//     the bridge there whose secondary bus is N, and it has arrived; else to the first bridge
//     there whose secondary..subordinate range holds N, and looks again on that bridge's
//     secondary side; else it ends nowhere. Bus 0 is the host's own. A bridge whose secondary
//     bus is N takes the cycle even when its subordinate number lies below N. A cycle that a
//     bridge took and that finds no way on reads all ones; the trace calls it lost when the
//     function it names sits below that bridge at another bus number. The Command register and the
//     power state do not matter, so that firmware can reach a function to wake it.
//   - An I/O or memory cycle crosses a bridge only while the bridge is in D0, has the decode
//     bit for that space set in Command (bit 0 I/O, bit 1 memory), and the whole cycle lies
//     inside the matching window: I/O base..limit (4 KB units, with the upper 16 bits when
//     the window is 32-bit), memory base..limit or prefetchable base..limit (1 MB units).
//     A function in D1, D2 or D3hot answers configuration cycles only, bridges included.
//     It must also cross the bridges a configuration cycle to the function's bus crosses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Simulation/SimulatedMachine/AddressMap.h"
#include "Simulation/SimulatedMachine/PciFunction.h"

namespace sim {

// Why the bridge does not pass a cycle of `width` bytes at `address` on to its secondary bus
// ("I/O decode is off", "is in D3hot", "has I/O window 0x1000-0x1FFF, not 0x3EA"), or nullopt
// when it does. Configuration cycles: only the bus numbers count, see RouteToBus.
std::optional<std::string> BridgeRefuses(const PciFunction &bridge, Space space, uint64_t address,
                                         unsigned width);

// Where a type 1 configuration cycle for `bus` goes. `functions`: every function of the
// machine, by bus, device and function.
struct PciRoute {
  bool reached = false;
  // The bridge on whose secondary side the cycle arrived; nullptr: bus 0.
  const PciFunction *bridge = nullptr;
  std::vector<const PciFunction *> crossed;  // from bus 0 down
  std::string why;  // when not reached: "no bridge on bus 01 leads to bus 02"
};
PciRoute RouteToBus(const std::vector<const PciFunction *> &functions, uint8_t bus);

// Why a cycle from the CPU does not reach `function`, or nullopt when every bridge on the way
// passes it ("bridge 00:1c.0 I/O decode is off", "no bridge on bus 00 leads to bus 02").
std::optional<std::string> PathToFunctionRefuses(const std::vector<const PciFunction *> &functions,
                                                 const PciFunction &function, Space space,
                                                 uint64_t address, unsigned width);

}  // namespace sim
