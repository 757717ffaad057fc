#!/usr/bin/env python3
"""Writes a module's start-up glue (AutoGen.cpp) from its module description.

The module description is the one place that says which libraries a module links and in
which order their constructors run. This script reads it and writes the four lists that the
kit's entry point (Product/Kit/UefiDriverEntryPoint.h) calls:

  RunConstructorList  each library constructor, in the order of [LibraryClasses]
  RunEntryList        the module's ENTRY_POINT
  RunDestructorList   each library destructor, in the same order
  RunUnloadList       the module's UNLOAD_IMAGE, or EFI_SUCCESS when it has none

Each constructor and destructor has the library constructor form
(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) and returns EFI_STATUS. Its status is
asserted at its own line, and the list goes on whatever it was: a broken debug path must not
keep the module's own tasks from running.

The [LibraryClasses] rows are: library class, the library's header (from the source root),
constructor, destructor; "-" where there is none (cmake/module_file.py reads the file, for this
script and for the platform-image tool alike). The module's own header, which declares its
entry point, is <BASE_NAME>.h beside the module description. Sections other than [Defines]
and [LibraryClasses] are read by other tools and ignored here.

Usage: autogen.py --module M.module --source-root DIR --output AutoGen.cpp
"""
import argparse
import os
import sys
from collections import Counter
from dataclasses import dataclass
from typing import List, Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import module_file  # noqa: E402  the one reader of module descriptions
from module_file import Library, ModuleError  # noqa: E402,F401


@dataclass
class Module:
    base_name: str
    entry_point: str
    unload_image: Optional[str]
    libraries: List[Library]

    @property
    def constructors(self):
        return [lib.constructor for lib in self.libraries if lib.constructor]

    @property
    def destructors(self):
        return [lib.destructor for lib in self.libraries if lib.destructor]


def _checked(described):
    """What the glue needs of a module description, checked."""
    base_name = described.require("BASE_NAME")
    entry_point = described.require("ENTRY_POINT")
    unload = described.require("UNLOAD_IMAGE") if described.define("UNLOAD_IMAGE") else None
    module = Module(base_name, entry_point, unload, described.libraries)
    called = module.constructors + module.destructors + [module.entry_point]
    if unload:
        called.append(unload)
    twice = [name for name, count in Counter(called).items() if count > 1]
    if twice:
        raise ModuleError(f"{described.path}: {twice[0]} would be called from two places")
    return module


def parse(text, path="module"):
    """The module description's [Defines] and [LibraryClasses], checked."""
    return _checked(module_file.parse(text, path))


def _status_list(signature, calls, first_error=False):
    """A list that calls each function in turn and asserts each status at its own line.

    With first_error the list returns the first failing status (EFI_SUCCESS when none failed);
    it still goes on through every call."""
    kind = "EFI_STATUS" if first_error else "void"
    if not calls:
        body = " return EFI_SUCCESS; " if first_error else ""
        return [f"{kind} {signature.format(ImageHandle='', SystemTable='')} {{{body}}}"]
    lines = [f"{kind} {signature.format(ImageHandle=' ImageHandle', SystemTable='SystemTable')} {{"]
    if first_error:
        lines.append("  EFI_STATUS FirstError = EFI_SUCCESS;")
    for number, call in enumerate(calls):
        declaration = "EFI_STATUS " if number == 0 else ""
        lines.append(f"  {declaration}Status = {call}(ImageHandle, SystemTable);")
        lines.append("  ASSERT_EFI_ERROR(Status);")
        if first_error:
            lines.append("  if (EFI_ERROR(Status) && !EFI_ERROR(FirstError)) FirstError = Status;")
    if first_error:
        lines.append("  return FirstError;")
    lines.append("}")
    return lines


def render(module, module_header):
    """The text of AutoGen.cpp. module_header is the module's own header, from the root."""
    headers = sorted({lib.header for lib in module.libraries if lib.constructor or lib.destructor}
                     | {module_header, "Product/Kit/DebugLib.h",
                        "Product/Kit/UefiDriverEntryPoint.h"})
    out = [
        f"// The start-up glue of {module.base_name}: the four lists the entry point runs,",
        "// written by cmake/autogen.py from the module description at build time (edit that).",
        "// Constructors run in the order of the library list, destructors in the same order. Each",
        "// status is asserted at its own line, and the list goes on whatever it was: a broken",
        "// debug path must not keep the module's own tasks from running.",
        "#include <Uefi/UefiTables.h>",
        "",
    ]
    out += [f'#include "{header}"' for header in headers]
    out.append("")
    signature = "RunConstructorList(EFI_HANDLE{ImageHandle}, EFI_SYSTEM_TABLE *{SystemTable})"
    out += _status_list(signature, module.constructors)
    out.append("")
    out += [
        "EFI_STATUS RunEntryList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {",
        f"  return {module.entry_point}(ImageHandle, SystemTable);",
        "}",
        "",
    ]
    out += _status_list(signature.replace("Constructor", "Destructor"), module.destructors,
                        first_error=True)
    out.append("")
    if module.unload_image:
        out += ["EFI_STATUS RunUnloadList(EFI_HANDLE ImageHandle) {",
                f"  return {module.unload_image}(ImageHandle);", "}"]
    else:
        out.append("EFI_STATUS RunUnloadList(EFI_HANDLE) { return EFI_SUCCESS; }")
    return "\n".join(out) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module", required=True)
    parser.add_argument("--source-root", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args(argv)
    try:
        module = _checked(module_file.read(args.module))
        root = os.path.realpath(args.source_root)
        module_dir = os.path.relpath(os.path.dirname(os.path.realpath(args.module)), root)
        module_header = f"{module_dir}/{module.base_name}.h".replace(os.sep, "/")
        for header in [module_header] + [lib.header for lib in module.libraries]:
            if not os.path.isfile(os.path.join(root, header)):
                raise ModuleError(f"{args.module}: header {header} does not exist")
    except (OSError, ModuleError) as error:
        print(f"autogen.py: {error}", file=sys.stderr)
        return 1
    text = render(module, module_header)
    # Written only when it changes, so that a re-run does not rebuild the image.
    try:
        with open(args.output, encoding="utf-8") as f:
            if f.read() == text:
                return 0
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
