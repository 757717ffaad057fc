"""The parts of a .module description the packaging reads: [Defines] and [Depex].

The file is read by the build's one reader of module descriptions (cmake/module_file.py),
which the start-up glue generator uses too: a description that one refuses, both refuse."""
import re
import sys
from pathlib import Path

from . import ImageError

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "cmake"))
import module_file  # noqa: E402

GUID_FORM = re.compile(r"[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}\Z")
NAME_FORM = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]*\Z")


def _packaged(described):
    try:
        name = described.require("BASE_NAME", NAME_FORM, "a name of letters, digits, _ . -")
        module_type = described.require("MODULE_TYPE", NAME_FORM, "a module type")
        guid = described.require("FILE_GUID", GUID_FORM, "a GUID 8-4-4-4-12")
    except module_file.ModuleError as error:
        raise ImageError(str(error)) from None
    return {"name": name, "module_type": module_type, "guid": guid, "depex": described.depex}


def parse(text, path="module"):
    try:
        return _packaged(module_file.parse(text, path))
    except module_file.ModuleError as error:
        raise ImageError(str(error)) from None


def read(path):
    try:
        return _packaged(module_file.read(str(path)))
    except module_file.ModuleError as error:
        raise ImageError(str(error)) from None
