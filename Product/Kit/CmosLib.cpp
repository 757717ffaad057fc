/*
 * Selects a CMOS index, then reads the byte it exposes.
 */
#include "Product/Kit/CmosLib.h"

#include "Product/Kit/IoLib.h"

UINT8 CmosRead8(UINT8 Index) {
  IoWrite8(CMOS_INDEX_PORT, Index);
  return IoRead8(CMOS_DATA_PORT);
}
