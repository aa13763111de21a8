"""Every text that a string table puts into a dialog control fits that control in every
language, and the dialog font has a glyph for each of its characters: the text's width at the dialog font (8 points at 96 DPI, measured with the
font's own advance widths as GDI adds them up, in dialog units from the font's own
average letter width) against the control's width in the template, less the room the
control's frame takes; texts of statics that wrap are checked by their line count.
Latin texts are measured with Tahoma (Wine's metric-compatible copy), Japanese with
IPAPGothic; a language whose font is not installed is skipped, and with neither font
(or without the templates) the test exits 77 (skipped)."""
import pathlib
import re
import struct
import sys
import unittest

import content_files as cf

RESOURCES = cf.ROOT / "settings" / "resources"
FONTS = {
    "latin": [pathlib.Path("/usr/share/wine/fonts/tahoma.ttf")],
    "ja": [pathlib.Path("/usr/share/fonts/opentype/ipafont-gothic/ipagp.ttf"),
           pathlib.Path("/usr/share/fonts/truetype/fonts-japanese-gothic.ttf")],
}
EM_PIXELS = 11  # an 8-point font at 96 DPI

# Which string each control shows, by dialog: the texts set when the dialog starts.
SHOWN = {
    "IDD_DRVPROP_DIALOG": {
        1038: ["IDS_GRP_BUF_SIZE"], 1044: ["IDS_ABB_MIN"], 1042: ["IDS_ABB_MAX"],
        1105: ["IDS_GRP_PERFORMANCE"], 1103: ["IDS_LBL_REAL_TIME"], 1104: ["IDS_LBL_STABILITY"],
        1037: ["IDS_GRP_ASIO"], 1045: ["IDS_LBL_ASIO_BUF_SIZE"],
        1046: ["IDS_BUF_SIZE_FMT", "IDS_BUF_SIZE_NONE"], 1034: ["IDS_STATIC_STEINBERG"],
        1146: ["IDS_GRP_WIN_SOUND"], 1147: ["IDS_CHK_MATCH_RATE"], 1047: ["IDS_DEFAULT"],
        2: ["IDS_REVERT"], 1043: ["IDS_APPLY"], 1033: ["IDS_PROP_VER"], 1032: ["IDS_PROP_COPYR"],
        1035: ["IDS_README"], 1: ["IDS_CLOSE"],
    },
    "IDD_NODEV_DIALOG": {1041: ["IDS_STR_NO_DEV"], 1035: ["IDS_README"], 1: ["IDS_OK"]},
}
# The widest values the formats are filled with: the largest sizes and frequencies shown.
SAMPLES = {"__MODEL__": "BRIXEN", "__VERSION__": "Ver.10.10.100", "%5d": "16384", "%6d": "352800"}
# Dialog units a control's frame takes from its text's width.
FRAME = {"button": 8, "group": 12, "check": 14, "static": 0}


class Font:
    """Advance widths from a TrueType file (cmap format 4, hmtx), scaled to pixels and
    rounded per glyph as GDI does."""

    def __init__(self, path):
        data = path.read_bytes()
        tables = {}
        count = struct.unpack_from(">H", data, 4)[0]
        for i in range(count):
            tag, _, offset, length = struct.unpack_from(">4sIII", data, 12 + 16 * i)
            tables[tag] = data[offset:offset + length]
        self.units = struct.unpack_from(">H", tables[b"head"], 18)[0]
        metrics = struct.unpack_from(">H", tables[b"hhea"], 34)[0]
        hmtx = tables[b"hmtx"]
        self.advances = [struct.unpack_from(">H", hmtx, 4 * i)[0] for i in range(metrics)]
        self.cmap = self._cmap(tables[b"cmap"])
        self.base = (self.pixels("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") // 26 + 1) // 2

    @staticmethod
    def _cmap(table):
        count = struct.unpack_from(">H", table, 2)[0]
        for i in range(count):
            platform, encoding, offset = struct.unpack_from(">HHI", table, 4 + 8 * i)
            if platform == 3 and encoding == 1 and struct.unpack_from(">H", table, offset)[0] == 4:
                return table[offset:]
        raise ValueError("no Unicode BMP cmap")

    def glyph(self, char):
        code = ord(char)
        t = self.cmap
        segments = struct.unpack_from(">H", t, 6)[0] // 2
        ends = struct.unpack_from(f">{segments}H", t, 14)
        starts = struct.unpack_from(f">{segments}H", t, 16 + 2 * segments)
        deltas = struct.unpack_from(f">{segments}h", t, 16 + 4 * segments)
        range_at = 16 + 6 * segments
        for i, end in enumerate(ends):
            if code <= end:
                if code < starts[i]:
                    return 0
                offset = struct.unpack_from(">H", t, range_at + 2 * i)[0]
                if offset == 0:
                    return (code + deltas[i]) & 0xFFFF
                glyph = struct.unpack_from(">H", t, range_at + 2 * i + offset + 2 * (code - starts[i]))[0]
                return (glyph + deltas[i]) & 0xFFFF if glyph else 0
        return 0

    def pixels(self, text):
        total = 0
        for char in text:
            g = self.glyph(char)
            advance = self.advances[min(g, len(self.advances) - 1)]
            total += round(advance * EM_PIXELS / self.units)
        return total

    def dialog_units(self, text):
        return self.pixels(text) * 4 / self.base


def wrapped_lines(font, text, room, break_anywhere):
    """Lines a word-wrapping static needs for the text in a width of room dialog units."""
    lines = 0
    for paragraph in text.split("\n"):
        units = list(paragraph) if break_anywhere else paragraph.split(" ")
        joiner = "" if break_anywhere else " "
        line = None
        lines += 1
        for unit in units:
            candidate = unit if line is None else line + joiner + unit
            if line is not None and font.dialog_units(candidate) > room:
                lines += 1
                line = unit
            else:
                line = candidate
    return lines


def resource_ids():
    text = (RESOURCES / "resource.h").read_text(encoding="utf-8")
    ids = {name: int(value) for name, value in re.findall(r"^#define (\w+)\s+(-?\d+)", text, re.M)}
    ids.update(IDOK=1, IDCANCEL=2)
    return ids


def templates():
    """{dialog name: {control id: (kind, width, height)}} from the dialog templates."""
    ids = resource_ids()
    text = (RESOURCES / "dialogs.inc").read_text(encoding="utf-8")
    dialogs = {}
    for name, body in re.findall(r"NX_DIALOG\((\w+),(.*?)NX_DIALOG_END", text, re.S):
        controls = {}
        for cid, cls, style, w, h in re.findall(
                r'NX_CONTROL\w*\((\w+),\s*"(\w+)",\s*([^,]+),\s*[^,]+,\s*\d+,\s*\d+,\s*(\d+),\s*(\d+),', body):
            number = int(cid) if cid.isdigit() else ids.get(cid)
            if cls == "Button":
                kind = "group" if "BS_GROUPBOX" in style else "check" if "CHECKBOX" in style else "button"
            else:
                kind = "static"
            controls[number] = (kind, int(w), int(h))
        dialogs[name] = controls
    return dialogs


def filled(text):
    for placeholder, value in SAMPLES.items():
        text = text.replace(placeholder, value)
    return text


class ControlWidths(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fonts = {}
        for script, paths in FONTS.items():
            found = [p for p in paths if p.is_file()]
            if found:
                cls.fonts[script] = Font(found[0])
        cls.dialogs = templates()

    def test_every_shown_text_fits_its_control(self):
        checked = 0
        for _, _, stem, _, _ in cf.languages():
            font = self.fonts.get("ja" if stem == "ja" else "latin")
            if font is None:
                print(f"skipped {stem}: its dialog font is not installed")
                continue
            table = dict(cf.string_table(stem))
            for dialog, shown in SHOWN.items():
                for control, names in shown.items():
                    kind, width, height = self.dialogs[dialog][control]
                    room = width - FRAME[kind]
                    for name in names:
                        text = filled(table[name])
                        with self.subTest(table=stem, dialog=dialog, control=control, id=name):
                            missing = sorted({c for c in text if c != "\n" and font.glyph(c) == 0})
                            self.assertEqual(missing, [], f"{text!r}: the dialog font has no glyph for these")
                            lines_allowed = max(1, height // 8) if kind == "static" else 1
                            if lines_allowed > 1:
                                lines = wrapped_lines(font, text, room, stem == "ja")
                                self.assertLessEqual(lines, lines_allowed, f"{text!r} needs {lines} lines")
                            else:
                                widest = max(font.dialog_units(line) for line in text.split("\n"))
                                self.assertLessEqual(widest, room, f"{text!r}: {widest:.0f} of {room} dialog units")
                        checked += 1
        self.assertGreater(checked, 0)


def main():
    if not (RESOURCES / "dialogs.inc").is_file():
        print("skipped: the dialog templates (settings/resources/dialogs.inc) are not there")
        return 77
    if not any(p.is_file() for paths in FONTS.values() for p in paths):
        print("skipped: neither Tahoma (fonts-wine) nor IPAPGothic (fonts-ipafont-gothic) is installed")
        return 77
    return 0 if unittest.main(exit=False, verbosity=1).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
