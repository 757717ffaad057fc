// What the device models tell a recorder attached to the machine, each with the simulated time
// it happened at: the bus's own record of every access, and what the UARTs do on their pins.
// The models report what they already decided (a character starting to shift out at the
// divisor and LCR it was started with), so a waveform drawn from these events is the model's
// behaviour, not a second computation of it. With no sink attached nothing is reported.
//
// Events reach the sink in the order the models notice them, which is not always time order:
// a UART brings its transmitter up to date only when it is touched, so it reports a character
// that started a while ago after another device's later access. A sink sorts by time.
#pragma once

#include <cstdint>
#include <string>

#include "Simulation/SimulatedMachine/Access.h"

namespace sim {

// The modem control pins of a UART as the cable sees them: true = asserted. RTS and DTR are the
// chip's outputs (MCR; loopback forces them inactive), CTS and DSR its inputs.
struct UartPins {
  bool rts = false;
  bool dtr = false;
  bool cts = false;
  bool dsr = false;
  bool operator==(const UartPins &other) const {
    return rts == other.rts && dtr == other.dtr && cts == other.cts && dsr == other.dsr;
  }
  bool operator!=(const UartPins &other) const { return !(*this == other); }
};

class DeviceEventSink {
 public:
  virtual ~DeviceEventSink() = default;

  // Every access and CPU event, as the bus records it (also past the trace limit).
  virtual void OnBusAccess(const Access &) {}

  // A character starts to leave the shift register onto the TX line at startNs, framed by lcr
  // (word length, stop bits, parity) and clocked by divisor (bit time = divisor / 115200 s).
  virtual void OnUartFrameStart(const std::string & /*uart*/, uint64_t /*startNs*/,
                                uint8_t /*byte*/, uint8_t /*lcr*/, uint16_t /*divisor*/) {}
  // The baud clock stopped in the middle of a character (divisor 0 or a stuck transmitter): the
  // line keeps the level it had. A restart begins the character again with a new frame start.
  virtual void OnUartFrameStopped(const std::string & /*uart*/, uint64_t /*atNs*/) {}
  // LCR's break bit: the TX line is held at space while it is set.
  virtual void OnUartBreak(const std::string & /*uart*/, uint64_t /*atNs*/, bool /*on*/) {}
  virtual void OnUartPins(const std::string & /*uart*/, uint64_t /*atNs*/, UartPins /*pins*/) {}
  // Characters waiting in the transmit FIFO (or holding register), not counting the one in the
  // shift register.
  virtual void OnUartTxFifoLevel(const std::string & /*uart*/, uint64_t /*atNs*/,
                                 unsigned /*level*/) {}
};

}  // namespace sim
