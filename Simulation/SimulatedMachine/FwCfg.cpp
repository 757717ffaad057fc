// The firmware configuration device: items behind a selector, read a byte at a time.
#include "Simulation/SimulatedMachine/FwCfg.h"

#include <algorithm>
#include <stdexcept>

#include "Simulation/SimulatedMachine/MachineInternal.h"

namespace sim {
namespace {

// Revision 1 of the interface: the port pair only; no DMA engine is modelled.
constexpr uint32_t INTERFACE_REVISION = 1;
constexpr uint16_t LAST_FILE_ITEM = 0x3FFF;  // selectors from 0x4000 up are not file items
constexpr uint64_t PORT_BYTES = 2;

// The highest byte goes first: 0x0020 at width 2 appends 0x00 and then 0x20.
void PutBigEndian(std::vector<uint8_t> &bytes, uint64_t value, unsigned width) {
  for (unsigned shift = 8 * width; shift > 0; shift -= 8) {
    bytes.push_back(uint8_t(value >> (shift - 8)));
  }
}

}  // namespace

FwCfg::FwCfg() {
  mItems[SIGNATURE_ITEM] = {'Q', 'E', 'M', 'U'};
  mItems[ID_ITEM] = {uint8_t(INTERFACE_REVISION), 0, 0, 0};  // little-endian
  // The directory exists before any file is added and then holds just a count of zero in four
  // bytes.
  RebuildDirectory();
}

uint16_t FwCfg::AddFile(const std::string &name, std::vector<uint8_t> contents) {
  // A name of 56 characters would leave no room for its terminating NUL in the fixed field, hence
  // the >= comparison.
  if (name.empty() || name.size() >= FILE_NAME_BYTES) {
    throw std::logic_error("fw_cfg file name \"" + name + "\" must be 1 to 55 characters");
  }
  // Both checks come before any state changes, so a rejected file uses up no selector and leaves
  // the directory as it was.
  if (mNextFile > LAST_FILE_ITEM) {
    throw std::logic_error("fw_cfg has no selector left for \"" + name + "\"");
  }
  const uint16_t selector = mNextFile++;
  mItems[selector] = std::move(contents);
  mFiles.emplace_back(name, selector);
  RebuildDirectory();
  return selector;
}

void FwCfg::SetItem(uint16_t selector, std::vector<uint8_t> bytes) {
  mItems[selector] = std::move(bytes);
  // From here on AddFile still stores files and hands out selectors, but the directory bytes given
  // by the test stay in place.
  if (selector == FILE_DIRECTORY_ITEM) {
    mDirectoryReplaced = true;
  }
}

std::vector<uint8_t> FwCfg::Item(uint16_t selector) const {
  const auto found = mItems.find(selector);
  return found == mItems.end() ? std::vector<uint8_t>{} : found->second;
}

void FwCfg::RebuildDirectory() {
  if (mDirectoryReplaced) {
    return;
  }
  std::vector<uint8_t> directory;
  // The count takes 4 bytes and each entry 4 + 2 + 2 + 56 = 64, so two files make a directory of
  // 132 bytes.
  PutBigEndian(directory, mFiles.size(), 4);
  for (const auto &[name, selector] : mFiles) {
    PutBigEndian(directory, mItems[selector].size(), 4);
    PutBigEndian(directory, selector, 2);
    PutBigEndian(directory, 0, 2);
    // The field starts as all zeros, so copying the name over it leaves the NUL padding behind it.
    std::vector<uint8_t> field(FILE_NAME_BYTES, 0);
    std::copy(name.begin(), name.end(), field.begin());
    directory.insert(directory.end(), field.begin(), field.end());
  }
  mItems[FILE_DIRECTORY_ITEM] = std::move(directory);
}

bool FwCfg::Claims(uint16_t port, unsigned width, bool write) const {
  // An absent device refuses each cycle here, so its region can stay in the address map while
  // nothing answers.
  if (mAbsent) {
    return false;
  }
  if (port == SELECTOR_PORT && width == 2) {
    return write;  // the selector is write-only
  }
  return width == 1 && (port == SELECTOR_PORT || port == DATA_PORT);
}

uint32_t FwCfg::BusRead(uint16_t, unsigned) {
  ++mDataReads;
  const auto found = mItems.find(mSelector);
  // The end of an item and an unknown selector both read as 0, and the offset stays where it is.
  // The read is still counted.
  if (found == mItems.end() || mOffset >= found->second.size()) {
    return 0;
  }
  return found->second[mOffset++];
}

void FwCfg::BusWrite(uint16_t, unsigned width, uint32_t value) {
  if (width != 2) {
    return;  // a data write: items cannot be changed through the port
  }
  mSelector = uint16_t(value);
  // Selecting the same item again also rewinds it, which lets a reader start over.
  mOffset = 0;
  ++mSelects;
}

std::string FwCfg::RegisterName(uint16_t, unsigned width, bool write) const {
  if (write) {
    return width == 2 ? "SELECTOR" : "DATA";
  }
  return "DATA[" + Hex(mSelector) + "+" + Hex(mOffset) + "]";  // the byte this read returns
}

Region FwCfg::BusRegion() {
  Region region("FWCFG", Space::Io, DecodeOrder::Chipset, SELECTOR_PORT, PORT_BYTES);
  // The callbacks capture this object, so it must stay at its address for as long as the region is
  // registered.
  region.accepts = [this](uint64_t offset, unsigned width, bool write) {
    return Claims(uint16_t(SELECTOR_PORT + offset), width, write);
  };
  region.read = [this](BusCycle &cycle) {
    const uint16_t port = uint16_t(SELECTOR_PORT + cycle.offset);
    // The name has to be taken before BusRead, which advances the offset. Otherwise the trace
    // would show the byte after the one returned.
    cycle.reg = RegisterName(port, cycle.width, false);
    return BusRead(port, cycle.width);
  };
  region.write = [this](BusCycle &cycle, uint32_t value) {
    const uint16_t port = uint16_t(SELECTOR_PORT + cycle.offset);
    cycle.reg = RegisterName(port, cycle.width, true);
    BusWrite(port, cycle.width, value);
  };
  return region;
}

}  // namespace sim
