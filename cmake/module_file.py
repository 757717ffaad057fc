"""The one reader of module descriptions (*.module).

Both the start-up glue generator (cmake/autogen.py) and the platform-image tool (its `ffs`
command, FirmwareChain/PlatformImage/platform_image/modulefile.py) read module files through
this module, so a file is refused by both or by neither, with the same message.

The format: sections headed `[Name]`; `#` starts a comment. [Defines] holds `NAME = VALUE`
lines, each name once. [LibraryClasses] rows are: library class, the library's header (from
the source root), constructor, destructor; `-` where there is none. [Sources], [Protocols] and
[Guids] hold one word a line. [Depex] holds the dependency expression, in words. Each section
is given once. The file is UTF-8 text without control characters, and bounded: it is a page
of text, not data.
"""
import os
import re
import sys
from dataclasses import dataclass, field
from typing import Dict, List, Optional

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "lib"))
import text_input  # noqa: E402  bounded reading of a text input, shared with board files

MAX_FILE_BYTES = 256 * 1024
MAX_ROWS = 512             # lines of one section
MAX_VALUE = 128            # characters of a define's value or a word
MAX_LINE = 1024            # characters of a line, comments included
SECTIONS = ("Defines", "Sources", "LibraryClasses", "Protocols", "Guids", "Depex")
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
HEADER = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_./-]*\.h\Z")
WORD = re.compile(r"[A-Za-z0-9_./+-]+\Z")
NONE = "-"
GUID = re.compile(r"[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}\Z")
MODULE_TYPES = ("DXE_DRIVER", "DXE_RUNTIME_DRIVER", "UEFI_DRIVER", "UEFI_APPLICATION", "PEIM")
# Every define the tools know, with its form; any other name is refused.
DEFINES = {"BASE_NAME": "name", "MODULE_TYPE": "type", "ENTRY_POINT": "function",
           "IMAGE_ENTRY": "function", "UNLOAD_IMAGE": "function", "FILE_GUID": "guid"}
# Names the glue would declare or call: none may be a C++ keyword or one of the glue's own.
RESERVED = set("""alignas alignof and and_eq asm auto bitand bitor bool break case catch char
char8_t char16_t char32_t class compl concept const consteval constexpr constinit const_cast
continue co_await co_return co_yield decltype default delete do double dynamic_cast else enum
explicit export extern false float for friend goto if inline int long mutable namespace new
noexcept not not_eq nullptr operator or or_eq private protected public register
reinterpret_cast requires return short signed sizeof static static_assert static_cast struct
switch template this thread_local throw true try typedef typeid typename union unsigned using
virtual void volatile wchar_t while xor xor_eq main RunConstructorList RunDestructorList
RunEntryList RunUnloadList Status FirstError ImageHandle SystemTable""".split())


class ModuleError(Exception):
    """A refused module description: str() is one line naming the file, the line and what is
    wrong."""


def shown(value, limit=40):
    """A value as a message shows it: shortened, control and non-ASCII characters escaped."""
    text = value if len(value) <= limit else value[:limit - 3] + "..."
    out = []
    for ch in text:
        if 0x20 <= ord(ch) < 0x7F:
            out.append(ch)
        else:
            out.extend(f"\\x{b:02x}" for b in ch.encode("utf-8", "surrogatepass"))
    return "'" + "".join(out) + "'"


@dataclass
class Library:
    name: str
    header: str
    constructor: Optional[str]
    destructor: Optional[str]


@dataclass
class Module:
    path: str
    defines: Dict[str, str]
    libraries: List[Library] = field(default_factory=list)
    sections: Dict[str, List[str]] = field(default_factory=dict)
    lines: Dict[str, int] = field(default_factory=dict)   # define or section -> its line

    def define(self, key):
        return self.defines.get(key)

    def require(self, key, form=IDENTIFIER, what="a C identifier"):
        """A define the caller needs, checked for its form."""
        value = self.defines.get(key)
        if value is None:
            raise ModuleError(f"{self.path}: [Defines] has no {key}")
        if not form.match(value):
            raise ModuleError(f"{self.path}:{self.lines[key]}: {key} = {shown(value)}: "
                              f"expected {what}")
        if form is IDENTIFIER and value in RESERVED:
            raise ModuleError(f"{self.path}:{self.lines[key]}: {key} = {shown(value)}: a "
                              "reserved word: expected a function name of the module's own")
        return value

    @property
    def depex(self):
        """The dependency expression's words as one line, or None without a [Depex]."""
        if "Depex" not in self.sections:
            return None
        return " ".join(self.sections["Depex"])


def _identifier(value, what, where):
    if not IDENTIFIER.match(value):
        raise ModuleError(f"{where}: {what} {shown(value)} is not a C identifier")
    if value in RESERVED:
        raise ModuleError(f"{where}: {what} {shown(value)} is a reserved word")
    return value


def parse(text, path="module"):
    """A module description, checked: every section in its form. Callers check which
    defines they need with Module.require."""
    module = Module(path, {})
    section = None
    names = set()
    for number, raw in enumerate(text.split("\n"), 1):
        where = f"{path}:{number}"
        raw = raw[:-1] if raw.endswith("\r") else raw
        if len(raw) > MAX_LINE:
            raise ModuleError(f"{where}: {shown(raw.strip())}: the line is longer than "
                              f"{MAX_LINE} characters")
        bad = text_input.control_character(raw)
        if bad is not None:
            raise ModuleError(f"{where}: control character {shown(bad)[1:-1]}: expected text")
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("["):
            name = line[1:-1].strip() if line.endswith("]") else None
            if name is None or not IDENTIFIER.match(name):
                raise ModuleError(f"{where}: malformed section header {shown(line)}: expected "
                                  "[Name]")
            if name not in SECTIONS:
                raise ModuleError(f"{where}: unknown section [{shown(name)[1:-1]}]: expected "
                                  + ", ".join(f"[{s}]" for s in SECTIONS))
            if name in module.sections:
                raise ModuleError(f"{where}: section [{name}] appears twice (first at line "
                                  f"{module.lines[name]})")
            section = name
            module.sections[section] = []
            module.lines[section] = number
            continue
        if section is None:
            raise ModuleError(f"{where}: {shown(line)} stands before any section")
        rows = module.sections[section]
        if len(rows) >= MAX_ROWS:
            raise ModuleError(f"{where}: [{section}] has more than {MAX_ROWS} lines")
        if section == "Defines":
            key, equals, value = line.partition("=")
            key, value = key.strip(), value.strip()
            if not equals or not IDENTIFIER.match(key) or not value:
                raise ModuleError(f"{where}: expected NAME = VALUE, found {shown(line)}")
            if len(value) > MAX_VALUE:
                raise ModuleError(f"{where}: {key} = {shown(value)}: longer than {MAX_VALUE} "
                                  "characters")
            if key not in DEFINES:
                raise ModuleError(f"{where}: unknown define {shown(key)}: expected "
                                  + ", ".join(DEFINES))
            form = DEFINES[key]
            if form in ("name", "function"):
                _identifier(value, key, where)
            elif form == "type" and value not in MODULE_TYPES:
                raise ModuleError(f"{where}: MODULE_TYPE = {shown(value)}: expected one of "
                                  + ", ".join(MODULE_TYPES))
            elif form == "guid" and not GUID.match(value):
                raise ModuleError(f"{where}: FILE_GUID = {shown(value)}: expected a GUID "
                                  "8-4-4-4-12")
            if key in module.defines:
                raise ModuleError(f"{where}: {key} is defined twice (first at line "
                                  f"{module.lines[key]})")
            module.defines[key] = value
            module.lines[key] = number
        elif section == "LibraryClasses":
            fields = line.split()
            if len(fields) != 4:
                raise ModuleError(
                    f"{where}: expected class, header, constructor, destructor; found "
                    f"{len(fields)} fields")
            name, header, constructor, destructor = fields
            _identifier(name, "library class", where)
            if not HEADER.match(header) or ".." in header.split("/") or len(header) > MAX_VALUE:
                raise ModuleError(f"{where}: {shown(header)} is not a header path from the "
                                  "source root")
            if name in names:
                raise ModuleError(f"{where}: library class {name} is listed twice")
            names.add(name)
            constructor = None if constructor == NONE else _identifier(
                constructor, "constructor", where)
            destructor = None if destructor == NONE else _identifier(destructor, "destructor",
                                                                      where)
            module.libraries.append(Library(name, header, constructor, destructor))
        else:
            words = line.split()
            for word in words:
                if not WORD.match(word) or len(word) > MAX_VALUE:
                    raise ModuleError(f"{where}: [{section}]: {shown(word)} is not a word of "
                                      "letters, digits and _ . / + -")
            if section != "Depex" and len(words) != 1:
                raise ModuleError(f"{where}: [{section}] takes one name a line, found "
                                  f"{len(words)}")
        rows.append(line)
    return module


def read(path):
    """Reads and parses a module file: a regular file of at most MAX_FILE_BYTES, UTF-8."""
    try:
        text = text_input.read_text(path, MAX_FILE_BYTES, "a module description")
    except text_input.TextInputError as error:
        at = f"{path}:{error.line}" if error.line else path
        raise ModuleError(f"{at}: {error.reason}") from None
    if text.startswith("\ufeff"):
        text = text[1:]
    return parse(text, path)
