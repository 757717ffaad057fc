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
constructor, destructor; "-" where there is none. The module's own header, which declares its
entry point, is <BASE_NAME>.h beside the module description. Sections other than [Defines]
and [LibraryClasses] are read by other tools and ignored here.

Usage: autogen.py --module M.module --source-root DIR --output AutoGen.cpp
"""
import argparse
import os
import re
import sys
from dataclasses import dataclass
from typing import List, Optional

IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
HEADER = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_./-]*\.h\Z")
NONE = "-"


class ModuleError(Exception):
    """A module description this generator refuses, with the line that is wrong."""


@dataclass
class Library:
    name: str
    header: str
    constructor: Optional[str]
    destructor: Optional[str]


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


def _identifier(value, what, where):
    if not IDENTIFIER.match(value):
        raise ModuleError(f"{where}: {what} {value!r} is not a C identifier")
    return value


def parse(text, path="module"):
    """The module description's [Defines] and [LibraryClasses], checked."""
    section = None
    defines = {}
    libraries = []
    seen_sections = set()
    for number, raw in enumerate(text.splitlines(), 1):
        where = f"{path}:{number}"
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("["):
            if not line.endswith("]") or not IDENTIFIER.match(line[1:-1].strip()):
                raise ModuleError(f"{where}: malformed section header {line!r}")
            section = line[1:-1].strip()
            if section in seen_sections:
                raise ModuleError(f"{where}: section [{section}] appears twice")
            seen_sections.add(section)
            continue
        if section is None:
            raise ModuleError(f"{where}: {line!r} stands before any section")
        if section == "Defines":
            key, equals, value = line.partition("=")
            key, value = key.strip(), value.strip()
            if not equals or not IDENTIFIER.match(key) or not value:
                raise ModuleError(f"{where}: expected NAME = VALUE, found {line!r}")
            if key in defines:
                raise ModuleError(f"{where}: {key} is defined twice")
            defines[key] = value
        elif section == "LibraryClasses":
            fields = line.split()
            if len(fields) != 4:
                raise ModuleError(
                    f"{where}: expected class, header, constructor, destructor; found "
                    f"{len(fields)} fields")
            name, header, constructor, destructor = fields
            _identifier(name, "library class", where)
            if not HEADER.match(header) or ".." in header.split("/"):
                raise ModuleError(f"{where}: {header!r} is not a header path from the source root")
            if any(lib.name == name for lib in libraries):
                raise ModuleError(f"{where}: library class {name} is listed twice")
            constructor = None if constructor == NONE else _identifier(
                constructor, "constructor", where)
            destructor = None if destructor == NONE else _identifier(destructor, "destructor",
                                                                      where)
            libraries.append(Library(name, header, constructor, destructor))
    for key in ("BASE_NAME", "ENTRY_POINT"):
        if key not in defines:
            raise ModuleError(f"{path}: [Defines] has no {key}")
    _identifier(defines["BASE_NAME"], "BASE_NAME", path)
    _identifier(defines["ENTRY_POINT"], "ENTRY_POINT", path)
    unload = defines.get("UNLOAD_IMAGE")
    if unload is not None:
        _identifier(unload, "UNLOAD_IMAGE", path)
    module = Module(defines["BASE_NAME"], defines["ENTRY_POINT"], unload, libraries)
    called = module.constructors + module.destructors + [module.entry_point]
    if unload:
        called.append(unload)
    for name in called:
        if called.count(name) > 1:
            raise ModuleError(f"{path}: {name} would be called from two places")
    return module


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
        with open(args.module, encoding="utf-8") as f:
            module = parse(f.read(), args.module)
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
