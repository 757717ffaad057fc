// The firmware configuration device of the virtual machines the image boots in: a 16-bit
// selector at I/O port 0x510 and a byte-wide data port at 0x511, through which firmware reads
// items the virtual machine's command line supplied (-fw_cfg name=...,file=...).
//
// Bus face, as the device decodes its two-byte window:
//   - a 16-bit write at 0x510 selects an item and rewinds it to its first byte;
//   - an 8-bit read at 0x510 or 0x511 returns the selected item's next byte, and 0 once the
//     item is exhausted or when the selector names no item;
//   - 8-bit writes are accepted and ignored (items are read-only);
//   - any other access (a 16-bit read, a 32-bit access, a 16-bit access at 0x511) is not
//     decoded and is left unclaimed.
// Items: 0x0000 the signature "QEMU", 0x0001 the interface revision (1: port interface only,
// no DMA), 0x0019 the file directory (a big-endian count, then one 64-byte entry per file:
// size and selector big-endian, 2 reserved bytes, a NUL-padded 56-byte name). Files take the
// selectors from 0x0020 on, in the order a test adds them.
//
// Test face: add files, replace any item with raw bytes (a broken directory, a wrong
// signature), or take the device away (then nothing answers and reads float to all ones).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Simulation/SimulatedMachine/AddressMap.h"

namespace sim {

class FwCfg {
 public:
  static constexpr uint16_t SELECTOR_PORT = 0x510;
  static constexpr uint16_t DATA_PORT = 0x511;
  static constexpr uint16_t SIGNATURE_ITEM = 0x0000;
  static constexpr uint16_t ID_ITEM = 0x0001;
  static constexpr uint16_t FILE_DIRECTORY_ITEM = 0x0019;
  static constexpr uint16_t FIRST_FILE_ITEM = 0x0020;
  static constexpr size_t FILE_NAME_BYTES = 56;
  static constexpr size_t DIRECTORY_ENTRY_BYTES = 64;

  FwCfg();

  // Adds a file and returns its selector. The name must fit the directory entry with its NUL.
  uint16_t AddFile(const std::string &name, std::vector<uint8_t> contents);
  // Replaces the bytes any selector reads (directory, signature, a file's contents); the
  // directory is no longer rebuilt from the files once it has been replaced.
  void SetItem(uint16_t selector, std::vector<uint8_t> bytes);
  void SetAbsent(bool absent) { mAbsent = absent; }
  bool Absent() const { return mAbsent; }

  uint16_t Selector() const { return mSelector; }
  uint32_t Offset() const { return mOffset; }  // next byte of the selected item
  uint64_t Selects() const { return mSelects; }
  uint64_t DataReads() const { return mDataReads; }
  // The bytes an item reads from its start (empty for an unknown selector).
  std::vector<uint8_t> Item(uint16_t selector) const;

  // Bus face.
  bool Claims(uint16_t port, unsigned width, bool write) const;
  uint32_t BusRead(uint16_t port, unsigned width);
  void BusWrite(uint16_t port, unsigned width, uint32_t value);
  std::string RegisterName(uint16_t port, unsigned width, bool write) const;
  // The selector/data pair, for the accesses Claims() accepts.
  Region BusRegion();

 private:
  void RebuildDirectory();

  std::map<uint16_t, std::vector<uint8_t>> mItems;
  std::vector<std::pair<std::string, uint16_t>> mFiles;  // name, selector, in add order
  uint16_t mNextFile = FIRST_FILE_ITEM;
  bool mDirectoryReplaced = false;
  bool mAbsent = false;
  uint16_t mSelector = SIGNATURE_ITEM;
  uint32_t mOffset = 0;
  uint64_t mSelects = 0;
  uint64_t mDataReads = 0;
};

}  // namespace sim
