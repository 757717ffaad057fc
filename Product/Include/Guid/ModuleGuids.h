// The GUIDs this module names. Each is constant data: nothing runs to build them.
#pragma once

#include <Uefi/UefiBaseType.h>

// {7739F24C-93D7-11D4-9A3A-0090273FC14D}: configuration table entry holding the HOB list.
inline constexpr EFI_GUID gEfiHobListGuid = {
    0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// {229F268F-23B0-4436-83E3-8B7AE08A6BD8}: GUID HOB carrying the 16-byte system UUID.
inline constexpr EFI_GUID gSystemUuidHobGuid = {
    0x229F268F, 0x23B0, 0x4436, {0x83, 0xE3, 0x8B, 0x7A, 0xE0, 0x8A, 0x6B, 0xD8}};

// {59D1C24F-50F1-401A-B101-F33E0DAED443}: GUID HOB carrying a 32-bit debug print mask.
inline constexpr EFI_GUID gGenericVariableGuid = {
    0x59D1C24F, 0x50F1, 0x401A, {0xB1, 0x01, 0xF3, 0x3E, 0x0D, 0xAE, 0xD4, 0x43}};

// {EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9}: vendor GUID of the MfgSystemUuid variable.
inline constexpr EFI_GUID gMfgSystemUuidVendorGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};

// {6441F818-6362-4E44-B570-7DBA31DD2453}: installed once variable writes are possible.
inline constexpr EFI_GUID gEfiVariableWriteArchProtocolGuid = {
    0x6441F818, 0x6362, 0x4E44, {0xB5, 0x70, 0x7D, 0xBA, 0x31, 0xDD, 0x24, 0x53}};

// {5B1B31A1-9562-11D2-8E3F-00A0C969723B}
inline constexpr EFI_GUID gEfiLoadedImageProtocolGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// {6BB945E8-3743-433E-B90E-29B30D5DC630}: the platform's IPMI transport.
inline constexpr EFI_GUID gIpmiTransportProtocolGuid = {
    0x6BB945E8, 0x3743, 0x433E, {0xB9, 0x0E, 0x29, 0xB3, 0x0D, 0x5D, 0xC6, 0x30}};

// {4C8A2451-C207-405B-9694-99EA13251341}: the debug mask protocol this module installs.
inline constexpr EFI_GUID gDebugMaskProtocolGuid = {
    0x4C8A2451, 0xC207, 0x405B, {0x96, 0x94, 0x99, 0xEA, 0x13, 0x25, 0x13, 0x41}};
