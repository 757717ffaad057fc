"""Dependency expression text to opcodes and back, and the GUID names it may use."""
import unittest

import fixtures  # noqa: F401  (puts the tool on the path)
from platform_image import ImageError, depex, guids

VARIABLE_WRITE = "6441F818-6362-4E44-B570-7DBA31DD2453"
VARIABLE_FILE = "CBD2E4D5-7068-4FF5-B462-9822B4AD8D60"
IPMI = "6BB945E8-3743-433E-B90E-29B30D5DC630"
# 6441F818-6362-4E44-B570-7DBA31DD2453 as stored: the first three fields little-endian.
VW = "18f84164626344 4eb5707dba31dd2453".replace(" ", "")
VF = "d5e4d2cb6870f54fb4629822b4ad8d60"
IP = "e845b96b43373e43b90e29b30d5dc630"

NAMES = {"gEfiVariableWriteArchProtocolGuid": VARIABLE_WRITE,
         "gIpmiTransportProtocolGuid": IPMI}

# text, for a PEIM, the opcode bytes
ENCODED = [
    ("TRUE", False, "0608"),
    ("TRUE END", False, "0608"),
    ("FALSE", True, "0708"),
    (f"PUSH {VARIABLE_WRITE} END", False, f"02{VW}08"),
    (f"push {VARIABLE_WRITE.lower()}", False, f"02{VW}08"),
    ("PUSH gIpmiTransportProtocolGuid END", False, f"02{IP}08"),
    (f"PUSH {VARIABLE_WRITE} PUSH {IPMI} AND", True, f"02{VW}02{IP}0308"),
    (f"PUSH {VARIABLE_WRITE} PUSH {IPMI} OR NOT", False, f"02{VW}02{IP}040508"),
    (f"PUSH {IPMI} TRUE FALSE OR AND", False, f"02{IP}0607040308"),
    (f"BEFORE {VARIABLE_FILE}", False, f"00{VF}08"),
    (f"AFTER {VARIABLE_FILE} END", False, f"01{VF}08"),
    (f"SOR PUSH {IPMI} END", False, f"0902{IP}08"),
]

# text, for a PEIM, words the refusal must contain
REFUSED = [
    ("", False, "empty"),
    ("   ", False, "empty"),
    ("MAYBE", False, "unknown token 'MAYBE'"),
    ("PUSH", False, "PUSH needs a GUID"),
    ("PUSH 1234", False, "expected a GUID"),
    ("PUSH 6441F818-6362-4E44-B570-7DBA31DD245", False, "expected a GUID"),
    ("PUSH gNoSuchProtocolGuid", False, "unknown GUID name"),
    (f"PUSH {IPMI} PUSH {VARIABLE_WRITE}", False, "2 values on the stack"),
    ("AND", False, "AND needs two values"),
    (f"PUSH {IPMI} OR", False, "OR needs two values"),
    ("NOT", False, "NOT needs a value"),
    ("END", False, "0 values on the stack"),
    ("TRUE END TRUE", False, "END before the end"),
    (f"BEFORE {VARIABLE_FILE} PUSH {IPMI} AND", False, "BEFORE must stand alone"),
    (f"PUSH {IPMI} AFTER {VARIABLE_FILE} AND", False, "AFTER must stand alone"),
    (f"PUSH {IPMI} SOR", False, "SOR may only be the first"),
    ("SOR", False, "SOR needs an expression"),
    (f"SOR SOR PUSH {IPMI}", False, "SOR may only be the first"),
    (f"BEFORE {VARIABLE_FILE}", True, "no meaning in a PEIM"),
    (f"SOR PUSH {IPMI}", True, "no meaning in a PEIM"),
]


class Encode(unittest.TestCase):
    def test_texts_give_the_opcode_stream(self):
        for text, peim, expected in ENCODED:
            with self.subTest(text=text):
                self.assertEqual(depex.encode(text, NAMES, peim=peim).hex(), expected)

    def test_bad_texts_are_refused_with_the_reason(self):
        for text, peim, words in REFUSED:
            with self.subTest(text=text):
                with self.assertRaises(ImageError) as caught:
                    depex.encode(text, NAMES, peim=peim)
                self.assertIn(words, str(caught.exception))


class Decode(unittest.TestCase):
    def test_decoding_gives_back_the_expression(self):
        for text, peim, expected in ENCODED:
            with self.subTest(text=text):
                decoded = depex.decode(bytes.fromhex(expected))
                self.assertEqual(depex.encode(decoded, peim=peim).hex(), expected)

    def test_known_guids_are_named(self):
        text = depex.decode(bytes.fromhex(f"02{VW}08"), {VARIABLE_WRITE: "gVariableWrite"})
        self.assertEqual(text, f"PUSH {VARIABLE_WRITE} (gVariableWrite) END")

    def test_broken_streams_are_refused(self):
        for data, words in [("0a08", "unknown opcode 0x0A"), (f"02{VW[:20]}", "cut short"),
                            ("00", "cut short")]:
            with self.subTest(data=data):
                with self.assertRaises(ImageError) as caught:
                    depex.decode(bytes.fromhex(data))
                self.assertIn(words, str(caught.exception))


class GuidNames(unittest.TestCase):
    HEADER = """
    // {6441F818-6362-4E44-B570-7DBA31DD2453}: installed once variable writes are possible.
    inline constexpr EFI_GUID gFirst = {
        0x6441F818, 0x6362, 0x4E44, {0xB5, 0x70, 0x7D, 0xBA, 0x31, 0xDD, 0x24, 0x53}};
    inline constexpr EFI_GUID gSecond = {0x01, 0x2, 0x3, {0, 1, 2, 3, 4, 5, 6, 0xff}};
    inline constexpr EFI_GUID gShort = {0x01, 0x2, 0x3, {0, 1, 2}};
    """

    def test_header_definitions_are_read_field_by_field(self):
        self.assertEqual(guids.parse_header(self.HEADER),
                         {"gFirst": VARIABLE_WRITE,
                          "gSecond": "00000001-0002-0003-0001-0203040506FF"})

    def test_the_project_headers_name_the_protocols_a_depex_waits_for(self):
        names = guids.project_names(fixtures.SOURCE_DIR)
        self.assertEqual(names["gEfiVariableWriteArchProtocolGuid"], VARIABLE_WRITE)
        self.assertEqual(names["gIpmiTransportProtocolGuid"], IPMI)

    def test_guid_text_and_bytes_round_trip(self):
        self.assertEqual(guids.to_bytes(VARIABLE_WRITE).hex(), VW)
        self.assertEqual(guids.to_text(bytes.fromhex(VW)), VARIABLE_WRITE)


if __name__ == "__main__":
    unittest.main()
