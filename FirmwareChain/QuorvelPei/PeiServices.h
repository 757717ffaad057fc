// The PEI services table, as the PEI core hands it to every PEIM's entry point: a pointer to
// the core's pointer to the table. Written from the public PI definitions; only the services
// this module calls have typed entries, the rest keep their slots as plain pointers so that
// every offset is the core's.
#pragma once

#include <Uefi/UefiBaseType.h>

typedef VOID *EFI_PEI_FILE_HANDLE;

struct EFI_PEI_SERVICES;

// Laid out as EFI_TABLE_HEADER (24 bytes at every width).
struct EFI_PEI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_PEI_TABLE_HEADER) == 24, "table header is 24 bytes");

constexpr UINT64 PEI_SERVICES_SIGNATURE = 0x5652455320494550ULL;  // "PEI SERV"

// Creates a HOB of Type and Length bytes at the end of the HOB list: the core fills in the
// generic header (type, length, reserved 0), moves the end-of-list HOB behind it and returns
// its address in *Hob; the caller fills in everything after the header. Length must be a
// multiple of 8, so that the next HOB stays 8-byte aligned. EFI_OUT_OF_RESOURCES when the
// HOB memory is full.
typedef EFI_STATUS(EFIAPI *EFI_PEI_CREATE_HOB)(const EFI_PEI_SERVICES **PeiServices, UINT16 Type,
                                               UINT16 Length, VOID **Hob);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_HOB_LIST)(const EFI_PEI_SERVICES **PeiServices,
                                                 VOID **HobList);

struct EFI_PEI_SERVICES {
  EFI_PEI_TABLE_HEADER Hdr;
  VOID *InstallPpi;
  VOID *ReInstallPpi;
  VOID *LocatePpi;
  VOID *NotifyPpi;
  VOID *GetBootMode;
  VOID *SetBootMode;
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
  VOID *FfsFindNextVolume;
  VOID *FfsFindNextFile;
  VOID *FfsFindSectionData;
  VOID *InstallPeiMemory;
  VOID *AllocatePages;
  VOID *AllocatePool;
  VOID *CopyMem;
  VOID *SetMem;
  VOID *ReportStatusCode;
  VOID *ResetSystem;
  VOID *CpuIo;
  VOID *PciCfg;
  VOID *FfsFindFileByName;
  VOID *FfsGetFileInfo;
  VOID *FfsGetVolumeInfo;
  VOID *RegisterForShadow;
  VOID *FindSectionData3;
  VOID *FfsGetFileInfo2;
  VOID *ResetSystem2;
  VOID *FreePages;
};

// The 32-bit PEI phase this module runs in (pointers of 4 bytes), and the 64-bit layout the
// host tests build the table with: the same slots, each the width of a pointer.
static_assert(sizeof(VOID *) != 4 || __builtin_offsetof(EFI_PEI_SERVICES, InstallPpi) == 0x18,
              "IA32: InstallPpi follows the 24-byte header");
static_assert(sizeof(VOID *) != 4 || __builtin_offsetof(EFI_PEI_SERVICES, GetHobList) == 0x30,
              "IA32: GetHobList at 0x30");
static_assert(sizeof(VOID *) != 4 || __builtin_offsetof(EFI_PEI_SERVICES, CreateHob) == 0x34,
              "IA32: CreateHob at 0x34");
static_assert(sizeof(VOID *) != 4 || __builtin_offsetof(EFI_PEI_SERVICES, CpuIo) == 0x60,
              "IA32: CpuIo at 0x60");
static_assert(sizeof(VOID *) != 4 || sizeof(EFI_PEI_SERVICES) == 0x88,
              "IA32: 28 services after the header");
static_assert(sizeof(VOID *) != 8 || __builtin_offsetof(EFI_PEI_SERVICES, CreateHob) == 0x50,
              "X64: CreateHob at 0x50");
