"""The settings program's manifest: well-formed, common controls 6, run as the invoker, and
DPI aware: per monitor (v2) where the system knows it, system DPI awareness where it does
not, so that no version of the system stretches the dialogs as a bitmap."""
import unittest
import xml.etree.ElementTree as ET

import content_files as cf

MANIFEST = cf.ROOT / "settings" / "resources" / "Nxsp2650.manifest"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
SETTINGS_2005 = "http://schemas.microsoft.com/SMI/2005/WindowsSettings"
SETTINGS_2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"


class Manifest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = ET.parse(MANIFEST).getroot()

    def settings(self, namespace, name):
        found = self.root.findall(f"{{{ASM_V3}}}application/{{{ASM_V3}}}windowsSettings/{{{namespace}}}{name}")
        self.assertEqual(len(found), 1, f"one {name} element")
        return found[0].text.strip()

    def test_per_monitor_v2_with_the_system_dpi_fallback(self):
        # dpiAwareness wins where the system reads it; a system that does not (before
        # Windows 10 1607) reads dpiAware, where "true" is system DPI awareness.
        self.assertEqual(self.settings(SETTINGS_2016, "dpiAwareness"), "PerMonitorV2")
        self.assertEqual(self.settings(SETTINGS_2005, "dpiAware"), "true")

    def test_common_controls_6_and_as_invoker(self):
        names = [e.get("name") for e in self.root.iter("{urn:schemas-microsoft-com:asm.v1}assemblyIdentity")]
        self.assertIn("Microsoft.Windows.Common-Controls", names)
        levels = [e.get("level") for e in self.root.iter("{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel")]
        self.assertEqual(levels, ["asInvoker"])


if __name__ == "__main__":
    unittest.main()
