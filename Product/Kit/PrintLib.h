// Formatted print into a fixed ASCII buffer.
//
// The format is walked once: a run of plain characters is found and copied as one block (two
// words of eight characters at a time where the format's bytes are known to exist, otherwise
// a character at a time), a line end or a conversion is turned into characters, and each
// piece is copied into the caller's buffer, cut to the room left, so that what does not fit
// is dropped. Nothing is read past the terminating zero of the format or of a string
// argument, and no word is read past the bytes a caller says the format has.
#pragma once

#include <stdarg.h>

#include <Uefi/UefiBaseType.h>

// Formats Format into Buffer (BufferSize bytes) and returns the characters written before
// the terminating zero. The rules, written down once here:
//   - at most BufferSize - 1 characters are produced; the rest is dropped; the text is always
//     terminated (BufferSize 0 or a null Buffer: nothing is written, 0 is returned). Once the
//     buffer is full, formatting stops: the rest of the format is not parsed and no further
//     argument is read;
//   - the cap counts characters, not lines: when a line feed's CR is the last character that
//     fits, the CR is kept and its LF is dropped, as the console would have sent it;
//   - a line feed in the format becomes CR LF; a CR LF or LF CR pair becomes one CR LF (pairs
//     are taken from the left: "\n\r\n" is two line ends); a lone CR stays; text inserted by a
//     conversion is copied unchanged, line feeds included;
//   - %a  ASCII string (const CHAR8 *); a null pointer prints "<null string>";
//   - %d  one UINTN-sized argument; its low 32 bits printed as signed decimal, no padding;
//   - %r  one EFI_STATUS; its name, or "%08X" of the low 32 bits for an unnamed value;
//   - %%  a percent sign;
//   - any other character after % is printed as it stands, with the %, and consumes no
//     argument; a % at the very end of the format is printed as it stands;
//   - a null Format formats as the empty text.
UINTN AsciiVSPrint(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, va_list Marker);
UINTN AsciiSPrint(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...);

// The same, for a format whose first FormatSize bytes are known to exist: a string literal,
// whose size (its terminating zero included) the compiler knows. Plain text is then searched a
// word of eight characters at a time, inside those bytes only; past them, and for FormatSize 0,
// character by character up to the terminating zero. The output is the same either way. A zero
// within the FormatSize bytes still ends the format there.
UINTN AsciiVSPrintSized(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, UINTN FormatSize,
                        va_list Marker);
UINTN AsciiSPrintSized(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, UINTN FormatSize, ...);

// The size a format expression is known to have at compile time: a constant character array
// (a string literal) gives its size, and anything else, a pointer, a writable array or a null
// format, gives 0. Used as KNOWN_FORMAT_SIZE<decltype((Format))>::Value, which does not
// evaluate Format.
template <typename FormatType>
struct KNOWN_FORMAT_SIZE {
  static constexpr UINTN Value = 0;
};
template <UINTN SIZE>
struct KNOWN_FORMAT_SIZE<const CHAR8 (&)[SIZE]> {
  static constexpr UINTN Value = SIZE;
};

// The name %r prints for Status: sets *Name to its first character and returns its length,
// or sets *Name to nullptr and returns 0 when Status has none. Status 0, the warnings 1 to 5
// and the errors 1 to 33 are named. The names are kept back to back, so the text is not
// terminated: its length is all there is.
UINTN EfiStatusName(EFI_STATUS Status, const CHAR8 **Name);
