"""The start-up glue generator: module descriptions in, the four lists out, and the module
descriptions it refuses."""
import os
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import autogen  # noqa: E402

SOURCE_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

DEFINES = """\
[Defines]
  BASE_NAME   = Demo
  ENTRY_POINT = DemoEntry
"""


def module(libraries="", defines=DEFINES, extra=""):
    return textwrap.dedent(defines) + "[LibraryClasses]\n" + textwrap.dedent(libraries) + extra


class Lists(unittest.TestCase):
    # (name, module text, constructors, destructors, unload)
    CASES = [
        ("no libraries", module(), [], [], None),
        ("constructors keep the listed order, not the alphabet", module("""\
            ZetaLib   Z/Zeta.h   ZetaConstructor   -
            AlphaLib  A/Alpha.h  AlphaConstructor  -
            MidLib    M/Mid.h    MidConstructor    -
            """), ["ZetaConstructor", "AlphaConstructor", "MidConstructor"], [], None),
        ("destructors in the same order, libraries without either left out", module("""\
            MaskLib   L/Mask.h   MaskConstructor   MaskDestructor
            PlainLib  L/Plain.h  -                 -
            HobLib    K/Hob.h    -                 HobDestructor
            """), ["MaskConstructor"], ["MaskDestructor", "HobDestructor"], None),
        ("comments, blank lines and other sections are ignored", module("""\
            # a comment line
            OneLib  L/One.h  OneConstructor  -   # a trailing comment

            """, extra="[Depex]\n  PUSH gX END\n[Sources]\n  Demo.cpp\n"),
         ["OneConstructor"], [], None),
        ("an unload handler", module(defines=DEFINES + "  UNLOAD_IMAGE = DemoUnload\n"), [], [],
         "DemoUnload"),
    ]

    def test_lists(self):
        for name, text, constructors, destructors, unload in self.CASES:
            with self.subTest(name):
                parsed = autogen.parse(text)
                self.assertEqual(parsed.constructors, constructors)
                self.assertEqual(parsed.destructors, destructors)
                self.assertEqual(parsed.entry_point, "DemoEntry")
                self.assertEqual(parsed.unload_image, unload)

    def test_rendered_calls_follow_the_lists(self):
        parsed = autogen.parse(self.CASES[2][1])
        text = autogen.render(parsed, "D/Demo.h")
        constructors = text[text.index("void RunConstructorList"):text.index("RunEntryList")]
        destructors = text[text.index("EFI_STATUS RunDestructorList"):text.index("RunUnloadList")]
        self.assertIn("EFI_STATUS Status = MaskConstructor(ImageHandle, SystemTable);\n"
                      "  ASSERT_EFI_ERROR(Status);\n}", constructors)
        self.assertEqual(destructors.count("ASSERT_EFI_ERROR(Status);"), 2)
        self.assertLess(destructors.index("MaskDestructor"), destructors.index("HobDestructor"))
        # Every destructor runs; the list hands back the first failure for the unload handler.
        self.assertEqual(destructors.count(
            "if (EFI_ERROR(Status) && !EFI_ERROR(FirstError)) FirstError = Status;"), 2)
        self.assertIn("  return FirstError;\n}", destructors)
        self.assertIn("return DemoEntry(ImageHandle, SystemTable);", text)
        self.assertIn("EFI_STATUS RunUnloadList(EFI_HANDLE) { return EFI_SUCCESS; }", text)
        # Only the headers of libraries the glue calls, plus the module's and the kit's.
        self.assertIn('#include "L/Mask.h"', text)
        self.assertIn('#include "K/Hob.h"', text)
        self.assertNotIn('#include "L/Plain.h"', text)
        self.assertIn('#include "D/Demo.h"', text)

    def test_empty_lists_leave_the_parameters_unnamed(self):
        # The host build turns an unused parameter into an error.
        text = autogen.render(autogen.parse(module()), "D/Demo.h")
        self.assertIn("void RunConstructorList(EFI_HANDLE, EFI_SYSTEM_TABLE *) {}", text)
        self.assertIn("EFI_STATUS RunDestructorList(EFI_HANDLE, EFI_SYSTEM_TABLE *) "
                      "{ return EFI_SUCCESS; }", text)

    def test_unload_handler_is_called_with_the_image_handle(self):
        text = autogen.render(autogen.parse(self.CASES[4][1]), "D/Demo.h")
        self.assertIn("EFI_STATUS RunUnloadList(EFI_HANDLE ImageHandle) {\n"
                      "  return DemoUnload(ImageHandle);\n}", text)


class Refusals(unittest.TestCase):
    # (name, module text, words the message must contain)
    CASES = [
        ("no BASE_NAME", "[Defines]\n  ENTRY_POINT = E\n", "no BASE_NAME"),
        ("no ENTRY_POINT", "[Defines]\n  BASE_NAME = D\n", "no ENTRY_POINT"),
        ("a define without a value", DEFINES + "  UNLOAD_IMAGE =\n", "NAME = VALUE"),
        ("a define given twice", DEFINES + "  ENTRY_POINT = Other\n", "defined twice"),
        ("an entry point that is no identifier",
         "[Defines]\n  BASE_NAME = D\n  ENTRY_POINT = 9Entry\n", "not a C identifier"),
        ("a line before any section", "BASE_NAME = D\n" + DEFINES, "before any section"),
        ("an unclosed section header", "[Defines\n", "malformed section header"),
        ("a section given twice", module() + "[LibraryClasses]\n", "appears twice"),
        ("a row with three fields", module("  OneLib L/One.h OneConstructor\n"), "found 3 fields"),
        ("a row with five fields", module("  OneLib L/One.h C D E\n"), "found 5 fields"),
        ("a header that is a folder", module("  OneLib Product/Library/One C -\n"), "not a header path"),
        ("a header outside the source root", module("  OneLib ../One.h C -\n"),
         "not a header path"),
        ("a constructor that is no identifier", module("  OneLib L/One.h One() -\n"),
         "constructor 'One()'"),
        ("a library class listed twice", module("  OneLib L/One.h A -\n  OneLib L/One.h B -\n"),
         "listed twice"),
        ("one function as two constructors", module("  A L/A.h Init -\n  B L/B.h Init -\n"),
         "two places"),
        ("a constructor that is also the entry point", module("  A L/A.h DemoEntry -\n"),
         "two places"),
    ]

    def test_refusals(self):
        for name, text, words in self.CASES:
            with self.subTest(name):
                with self.assertRaises(autogen.ModuleError) as caught:
                    autogen.parse(text, "demo.module")
                self.assertIn(words, str(caught.exception))
                self.assertIn("demo.module", str(caught.exception))

    def test_refusal_names_the_line(self):
        with self.assertRaises(autogen.ModuleError) as caught:
            autogen.parse(module("  OneLib L/One.h A -\n  TwoLib L/Two.h\n"), "demo.module")
        self.assertIn("demo.module:6:", str(caught.exception))


class Command(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        self.addCleanup(self.root.cleanup)
        os.makedirs(os.path.join(self.root.name, "Drv"))
        os.makedirs(os.path.join(self.root.name, "L"))
        self.module = os.path.join(self.root.name, "Drv", "Demo.module")
        self.output = os.path.join(self.root.name, "out", "AutoGen.cpp")
        for header in ("Drv/Demo.h", "L/One.h"):
            open(os.path.join(self.root.name, header), "w").close()

    def run_generator(self, text):
        with open(self.module, "w") as f:
            f.write(text)
        return autogen.main(["--module", self.module, "--source-root", self.root.name,
                             "--output", self.output])

    def test_writes_the_glue_with_the_module_header_beside_the_description(self):
        self.assertEqual(self.run_generator(module("  OneLib L/One.h OneConstructor -\n")), 0)
        with open(self.output) as f:
            text = f.read()
        self.assertIn('#include "Drv/Demo.h"', text)
        self.assertIn("OneConstructor(ImageHandle, SystemTable)", text)

    def test_an_unchanged_glue_is_not_rewritten(self):
        # A rewrite would rebuild and relink the image after every configure.
        text = module("  OneLib L/One.h OneConstructor -\n")
        self.run_generator(text)
        os.utime(self.output, (1, 1))
        self.assertEqual(self.run_generator(text), 0)
        self.assertEqual(os.stat(self.output).st_mtime, 1)

    def test_refuses_a_header_that_does_not_exist(self):
        self.assertEqual(self.run_generator(module("  TwoLib L/Two.h TwoConstructor -\n")), 1)
        self.assertFalse(os.path.exists(self.output))

    def test_refuses_a_malformed_module_without_writing(self):
        self.assertEqual(self.run_generator("[Defines]\n  BASE_NAME = Demo\n"), 1)
        self.assertFalse(os.path.exists(self.output))


class DriverModule(unittest.TestCase):
    """The driver's own description: the order its libraries are constructed in."""

    def test_driver_constructors_and_destructors(self):
        path = os.path.join(SOURCE_ROOT, "Product", "Driver", "Quorvel", "Quorvel.module")
        with open(path) as f:
            parsed = autogen.parse(f.read(), path)
        # The mask first, from SystemTable alone, and the console second, so that every later
        # constructor's failure can be printed; the service globals before the libraries that
        # use them.
        self.assertEqual(parsed.constructors, [
            "DebugPrintMaskConstructor", "DebugLibConstructor",
            "UefiBootServicesTableLibConstructor", "UefiRuntimeServicesTableLibConstructor",
            "UefiLibConstructor", "HobLibConstructor"])
        self.assertEqual(parsed.destructors, ["DebugPrintMaskDestructor"])
        self.assertEqual(parsed.entry_point, "SystemGuidDriverEntry")


if __name__ == "__main__":
    unittest.main()
