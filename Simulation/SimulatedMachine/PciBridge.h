// How a PCI-to-PCI bridge passes cycles from its primary bus to its secondary bus, the one
// rule every device model behind bridges is reached through (the machine gives it to their
// regions as the `upstream` hook, AddressMap.h).
//
//   - A type 1 configuration cycle crosses a bridge whose secondary..subordinate bus range
//     holds its bus number; the Command register and the power state do not matter, so that
//     firmware can reach a function to wake it.
//   - An I/O or memory cycle crosses a bridge only while the bridge is in D0, has the decode
//     bit for that space set in Command (bit 0 I/O, bit 1 memory), and the whole cycle lies
//     inside the matching window: I/O base..limit (4 KB units, with the upper 16 bits when
//     the window is 32-bit), memory base..limit or prefetchable base..limit (1 MB units).
//     A function in D1, D2 or D3hot answers configuration cycles only, bridges included.
//
// The machine keys functions by bus number, so the bridges above a function are the ones a
// configuration cycle to its bus crosses; an I/O or memory cycle to it must cross the same.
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
// when it does. Configuration cycles: only the bus number counts, see PathToBusRefuses.
std::optional<std::string> BridgeRefuses(const PciFunction &bridge, Space space, uint64_t address,
                                         unsigned width);

// Why a cycle from the CPU does not reach a function on `bus`, or nullopt when every bridge on
// the way passes it ("bridge 00:1c.0 I/O decode is off", "no bridge on bus 00 leads to bus 02").
// `functions`: every function of the machine, by bus, device and function.
std::optional<std::string> PathToBusRefuses(const std::vector<const PciFunction *> &functions,
                                            uint8_t bus, Space space, uint64_t address,
                                            unsigned width);

}  // namespace sim
