// A whole platform for driver tests: the simulated machine, the fake firmware with a HOB list
// and a recording IPMI transport, and the module's globals as a fresh load leaves them.
#pragma once

#include <gtest/gtest.h>

#include <Guid/ModuleGuids.h>

#include <array>
#include <string>

#include "Product/Driver/Quorvel/Quorvel.h"
#include "Product/Kit/UefiDriverEntryPoint.h"
#include "Product/Kit/UefiServicesTableLib.h"
#include "Product/Library/DebugPrintMask/DebugPrintMask.h"
#include "Product/Library/DualUartConsole/SerialPortLib.h"
#include "Simulation/FakeFirmware/FakeFirmware.h"
#include "Simulation/FreshImage.h"
#include "Simulation/SimulatedMachine/Machine.h"

namespace quorvel_test {

inline constexpr std::array<uint8_t, 16> SYSTEM_UUID = {
    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

class BootWorld : public ::testing::Test {
 protected:
  BootWorld() { ResetModuleGlobalsToLoadState(); }
  ~BootWorld() override { ResetModuleGlobalsToLoadState(); }

  // Publishes a HOB list: the UUID HOB (unless told otherwise) and whatever else the test
  // added to Hobs beforehand. Returns the address of the UUID HOB's data, or nullptr.
  const UINT8 *PublishHobs(bool WithUuid = true) {
    size_t UuidOffset = 0;
    if (WithUuid) {
      UuidOffset = Hobs.NextOffset();
      Hobs.AddGuidHob(gSystemUuidHobGuid, {SYSTEM_UUID.begin(), SYSTEM_UUID.end()});
    }
    Hobs.End();
    auto *List = static_cast<const UINT8 *>(Firmware.PublishHobList(Hobs));
    return WithUuid ? List + UuidOffset + 24 : nullptr;
  }

  void InstallVariableWriteProtocol() {
    Firmware.InstallProtocol(gEfiVariableWriteArchProtocolGuid, nullptr);
  }

  void StoreMfgSystemUuid(size_t Size, UINT32 Attributes = MFG_SYSTEM_UUID_ATTRIBUTES) {
    Firmware.SetVariableData(MFG_SYSTEM_UUID_NAME, gMfgSystemUuidVendorGuid, Attributes,
                             std::vector<uint8_t>(Size, 0x5A));
  }

  bool MfgSystemUuidPresent() const {
    return Firmware.FindVariable(MFG_SYSTEM_UUID_NAME, gMfgSystemUuidVendorGuid).has_value();
  }

  // What the constructors leave for the driver entry: the mask settled from CMOS (error
  // lines only), the console up, and the service globals set. The call log starts empty.
  void ConstructForDriverEntry() {
    Machine->Cmos().Write(0x7D, 0x80);
    ASSERT_EQ(DebugPrintMaskConstructor(Firmware.ImageHandle(), Firmware.SystemTable()),
              EFI_SUCCESS);
    ASSERT_EQ(SerialConsoleInitialize(), EFI_SUCCESS);
    UefiBootServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
    UefiRuntimeServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
    Firmware.ClearCalls();
  }

  EFI_STATUS Boot() { return DriverImageEntry(Firmware.ImageHandle(), Firmware.SystemTable()); }

  // Everything UART i's transmitter accepted, sent or still in flight.
  std::string Sent(int Uart) {
    const std::vector<uint8_t> &Bytes = Machine->Uart(Uart).AcceptedBytes();
    return std::string(Bytes.begin(), Bytes.end());
  }

  sim::ScopedMachine Machine;
  fake::Firmware Firmware;
  fake::HobListBuilder Hobs;
  fake::RecordingIpmiTransport Ipmi;
};

}  // namespace quorvel_test
