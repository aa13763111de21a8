"""The string tables of the eight languages agree with the ids, with the English table
and with the language table: every translation carries the same entries, placeholders,
format specifiers, line breaks and edge spaces, and its own README name."""
import re
import sys
import unittest

import content_files as cf

FORMAT = re.compile(r"%[-+ #0]*\d*(?:\.\d+)?[hlL]*[diouxXeEfgGcsS%]")
PLACEHOLDER = re.compile(r"__[A-Z]+__")


def shape(text):
    """What a translation must keep from the English text."""
    return {
        "format specifiers": FORMAT.findall(text),
        "placeholders": sorted(PLACEHOLDER.findall(text)),
        "line breaks": text.count("\n"),
        "leading spaces": len(text) - len(text.lstrip(" ")),
        "trailing spaces": len(text) - len(text.rstrip(" ")),
    }


class StringTables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ids = cf.string_ids()
        cls.langs = cf.languages()
        cls.tables = {stem: cf.string_table(stem) for _, _, stem, _, _ in cls.langs}
        cls.english = dict(cls.tables["en_us"])

    def test_ids_are_unique_and_fit_a_string_table(self):
        numbers = list(self.ids.values())
        self.assertEqual(len(numbers), len(set(numbers)), "two names share a number")
        for name, number in self.ids.items():
            self.assertTrue(1 <= number <= 0xFFFF, name)
        self.assertEqual(self.ids.get("IDS_MSGBOX_CAPTION"), 57344)

    def test_language_table(self):
        self.assertEqual([l[3] for l in self.langs], ["EN", "JP", "DE", "ES", "FR", "IT", "NL", "PT"])
        self.assertEqual(self.langs[0][:3], (0x09, 0x01, "en_us"), "English (United States) comes first")
        self.assertEqual(len({l[0] for l in self.langs}), len(self.langs), "one table per primary language")
        for primary, sub, stem, _, _ in self.langs[1:]:
            self.assertEqual(sub, 0, f"{stem} must serve every regional variant")

    def test_every_table_has_exactly_the_ids(self):
        for stem, entries in self.tables.items():
            with self.subTest(table=stem):
                names = [name for name, _ in entries]
                self.assertEqual(len(names), len(set(names)), "an id appears twice")
                self.assertEqual(set(names), set(self.ids))

    def test_translations_keep_the_shape_of_english(self):
        for stem, entries in self.tables.items():
            for name, text in entries:
                with self.subTest(table=stem, id=name):
                    self.assertTrue(text, "empty text")
                    self.assertEqual(shape(text), shape(self.english[name]))

    def test_readme_name_per_language(self):
        for _, _, stem, readme, _ in self.langs:
            with self.subTest(table=stem):
                self.assertEqual(dict(self.tables[stem])["IDS_README_NAME"], f"Readme\\Readme_{readme}.htm")

    def test_texts_fixed_by_the_system(self):
        fixed = {
            "IDS_STR_TITLE": "__MODEL__ Driver Settings",
            "IDS_PROP_VER": "__MODEL__ Driver __VERSION__",
            "IDS_BUF_SIZE_FMT": "%5d samples (%6d Hz)",
            "IDS_BUF_SIZE_NONE": "--- samples (--- Hz)",
            "IDS_CLOCK_EXTERNAL": "EXTERNAL (%6d Hz)",
            "IDS_README": 'Show "README"',
            "IDS_STR_NO_DEV": "The device is not connected.\nPlease connect the device before you execute.",
            "IDS_CONF_WAVE": "Device currently used by another application.\nTo have settings take effect, "
                             "quit all such applications, then restart the application.",
            "IDS_MSGBOX_CAPTION": " ",
        }
        for name, text in fixed.items():
            self.assertEqual(self.english[name], text, name)
        for stem, entries in self.tables.items():
            self.assertEqual(dict(entries)["IDS_MSGBOX_CAPTION"], " ", stem)

    def test_translations_are_translated(self):
        # Catches a table copied from English and left untranslated.
        for stem, entries in self.tables.items():
            if stem == "en_us":
                continue
            with self.subTest(table=stem):
                differing = sum(1 for name, text in entries if text != self.english[name])
                self.assertGreater(differing, len(entries) * 2 // 3)


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False, verbosity=1).result.wasSuccessful() else 1)
