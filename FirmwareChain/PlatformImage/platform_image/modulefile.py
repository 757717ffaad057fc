"""The parts of a .module description the packaging reads: [Defines] and [Depex]."""
from . import ImageError


def parse(text, path="module"):
    sections = {}
    current = None
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("[") and line.endswith("]"):
            current = line[1:-1].strip()
            sections.setdefault(current, [])
            continue
        if current is not None:
            sections[current].append(line)
    defines = {}
    for line in sections.get("Defines", []):
        if "=" in line:
            key, value = line.split("=", 1)
            defines[key.strip()] = value.strip()
    for key in ("BASE_NAME", "MODULE_TYPE", "FILE_GUID"):
        if key not in defines:
            raise ImageError(f"{path}: [Defines] has no {key}")
    depex = " ".join(sections["Depex"]) if "Depex" in sections else None
    return {"name": defines["BASE_NAME"], "module_type": defines["MODULE_TYPE"],
            "guid": defines["FILE_GUID"], "depex": depex}


def read(path):
    with open(path, encoding="utf-8") as f:
        return parse(f.read(), path)
