"""The FFS files the firmware preset made from our module descriptions: each matches its
description and its image, and the platform image built from them reads back, also to
UEFIExtract. Usage: test_modules.py FIRMWARE_BUILD_DIR. Skipped (77) where the firmware build,
the stock image or UEFIExtract is missing."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import fixtures
from platform_image import depex, fv, guids, image, modulefile, settings

BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(fixtures.SOURCE_DIR, "build",
                                                               "firmware")
fixtures.require(os.path.join(BUILD, "Quorvel.ffs"), "the firmware preset's Quorvel.ffs")
fixtures.require(fixtures.STOCK, "the stock firmware image")

MODULES = [("Quorvel", "Product/Driver/Quorvel/Quorvel.module", fv.FILE_DRIVER),
           ("KcsTransport", "FirmwareChain/KcsTransport/KcsTransport.module", fv.FILE_DRIVER),
           ("QuorvelPei", "FirmwareChain/QuorvelPei/QuorvelPei.module", fv.FILE_PEIM)]
PRESENT = [m for m in MODULES if os.path.exists(os.path.join(BUILD, f"{m[0]}.ffs"))]


def read(path):
    with open(path, "rb") as f:
        return f.read()


class ModuleFiles(unittest.TestCase):
    def test_each_file_matches_its_description_and_image(self):
        names = guids.project_names(fixtures.SOURCE_DIR)
        for base, module, file_type in PRESENT:
            with self.subTest(base):
                m = modulefile.read(os.path.join(fixtures.SOURCE_DIR, module))
                f = fv.parse_file_bytes(read(os.path.join(BUILD, f"{base}.ffs")))
                self.assertEqual((f.name, f.type), (guids.normalize(m["guid"]), file_type))
                sections = f.sections()
                self.assertEqual(fv.ui_name(sections), m["name"])
                (img,) = [s.data for s in sections if s.type in (fv.SEC_PE32, fv.SEC_TE)]
                self.assertEqual(img, read(os.path.join(BUILD, f"{base}.efi")))
                dep = [s.data for s in sections if s.type in (fv.SEC_DXE_DEPEX, fv.SEC_PEI_DEPEX)]
                self.assertEqual(dep, [depex.encode(m["depex"], names,
                                                    peim=file_type == fv.FILE_PEIM)])


class BoardSettings(unittest.TestCase):
    def test_each_driver_file_carries_the_settings_and_image_of_its_folder(self):
        boards = os.path.join(BUILD, "boards")
        # The boards of the tree, not whatever folders an earlier build left behind.
        names = sorted(name[:-5] for name in os.listdir(os.path.join(fixtures.SOURCE_DIR,
                                                                     "Boards"))
                       if name.endswith(".toml"))
        folders = [BUILD] + [os.path.join(boards, name) for name in names]
        for folder in folders:
            with self.subTest(os.path.relpath(folder, BUILD)):
                text = read(os.path.join(folder, "settings.ffs.bin"))
                if folder != BUILD:
                    self.assertEqual(settings.check(text)[0],
                                     b"board=" + os.path.basename(folder).encode())
                f = fv.parse_file_bytes(read(os.path.join(folder, "Quorvel.ffs")))
                sections = f.sections()
                self.assertEqual(settings.find(sections), text)
                (img,) = [s.data for s in sections if s.type == fv.SEC_PE32]
                self.assertEqual(img, read(os.path.join(folder, "Quorvel.efi")))


class PlatformImage(unittest.TestCase):
    def test_the_image_with_our_modules_reads_back_and_satisfies_uefiextract(self):
        files = {base: read(os.path.join(BUILD, f"{base}.ffs")) for base, _, _ in PRESENT}
        out = image.build(read(fixtures.STOCK),
                          dxe=[files[b] for b, _, t in PRESENT if t == fv.FILE_DRIVER],
                          pei=[files[b] for b, _, t in PRESENT if t == fv.FILE_PEIM])
        back = image.Stock(out)
        for base, _, file_type in PRESENT:
            volume = back.pei if file_type == fv.FILE_PEIM else back.dxe
            f = fv.parse_file_bytes(files[base])
            self.assertEqual(volume.find(f.name).raw, files[base])
        if not shutil.which("UEFIExtract"):
            self.skipTest("UEFIExtract is not installed")
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "platform.fd")
            with open(path, "wb") as f:
                f.write(out)
            r = subprocess.run(["UEFIExtract", path, "report"], capture_output=True, text=True,
                               cwd=d, timeout=120)
            self.assertEqual((r.returncode, r.stdout.strip()), (0, ""))
            report = read(path + ".report.txt").decode("utf-8", "replace")
        for base, _, _ in PRESENT:
            self.assertRegex(report, re.compile(rf"\| {base}\s*$", re.M))


if __name__ == "__main__":
    unittest.main()
