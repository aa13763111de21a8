"""The README pages, one per string table language: present under the name the string
table gives, well-formed HTML5 in UTF-8, in their own language, quoting the program's
texts exactly as that language's string table has them, and showing the buffer sizes
that the driver and the settings program compute (common/latency_tables.cpp)."""
import html.parser
import re
import subprocess
import sys
import unittest

import content_files as cf

sys.path.insert(0, str(cf.README_DIR))
import update_pages  # noqa: E402  (the page tool: its reader of the size bands)

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}
# Texts the troubleshooting section must quote: every message the program can show.
REQUIRED_QUOTES = {"IDS_STR_NO_DEV", "IDS_CONF_NO_DEV", "IDS_CONF_WAVE", "IDS_CONF_MIDI", "IDS_CHK_MATCH_RATE"}


class Page(html.parser.HTMLParser):
    """Tag balance, the head's declarations, quoted program texts and the size table."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.errors, self.stack = [], []
        self.doctype = self.lang = self.charset = None
        self.title = ""
        self.quotes = []          # [(ids name, text)]
        self._quote = None        # [name, text parts, depth] while inside a quoting span
        self.body_rows = []       # [[cell texts]] of table bodies
        self.head_rows = []
        self._row = self._cell = None

    def handle_decl(self, decl):
        self.doctype = decl

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "html":
            self.lang = attrs.get("lang")
        if tag == "meta" and "charset" in attrs:
            self.charset = attrs["charset"]
        if tag == "br" and self._quote:
            self._quote[1].append("\n")
        if tag == "tr":
            self._row = []
        if tag in ("td", "th") and self._row is not None:
            self._cell = []
        if tag not in VOID:
            self.stack.append((tag, self.getpos()))
            if tag == "span" and "data-ids" in attrs:
                if self._quote:
                    self.errors.append(f"nested quote at {self.getpos()}")
                self._quote = [attrs["data-ids"], [], len(self.stack)]

    def handle_startendtag(self, tag, attrs):
        if tag not in VOID:
            self.errors.append(f"self-closing <{tag}/> at {self.getpos()}")
        self.handle_starttag(tag, attrs)

    def handle_endtag(self, tag):
        if tag in VOID:
            self.errors.append(f"end tag of void element </{tag}> at {self.getpos()}")
            return
        if not self.stack or self.stack[-1][0] != tag:
            open_tag = self.stack[-1] if self.stack else None
            self.errors.append(f"</{tag}> at {self.getpos()} closes {open_tag}")
            return
        if self._quote and self._quote[2] == len(self.stack):
            self.quotes.append((self._quote[0], "".join(self._quote[1])))
            self._quote = None
        self.stack.pop()
        if tag in ("td", "th") and self._cell is not None:
            self._row.append("".join(self._cell).strip())
            self._cell = None
        if tag == "tr" and self._row is not None:
            in_body = any(t == "tbody" for t, _ in self.stack)
            (self.body_rows if in_body else self.head_rows).append(self._row)
            self._row = None

    def handle_data(self, data):
        if self._quote:
            self._quote[1].append(re.sub(r"\s+", " ", data) if "\n" in data else data)
        if self._cell is not None:
            self._cell.append(data)
        if self.stack and self.stack[-1][0] == "title":
            self.title += data


def parse(path):
    page = Page()
    page.feed(path.read_text(encoding="utf-8"))
    page.close()
    page.errors += [f"<{tag}> at {pos} never closed" for tag, pos in page.stack]
    return page


def rates_in(label):
    """Frequencies in Hz of a row label such as "44.1 / 48 kHz" or "88,2 / 96 kHz"."""
    numbers = re.findall(r"\d+(?:[.,]\d+)?", label)
    return [round(float(n.replace(",", ".")) * 1000) for n in numbers]


def band_of(rate, bands):
    low = 0
    for index, (up_to, _) in enumerate(bands):
        if low < rate <= up_to:
            return index
        low = up_to
    return None


class ReadmePages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.langs = cf.languages()
        cls.ids = cf.string_ids()
        cls.bands = update_pages.size_bands()

    def test_one_page_per_language_under_its_readme_name(self):
        for _, _, _, suffix, _ in self.langs:
            path = cf.README_DIR / f"Readme_{suffix}.htm"
            self.assertTrue(path.is_file(), f"{path.name} missing")

    def pages(self):
        """(stem, iso, path, parsed page) of every page that exists."""
        for _, _, stem, suffix, iso in self.langs:
            path = cf.README_DIR / f"Readme_{suffix}.htm"
            if path.is_file():
                yield stem, iso, path, parse(path)

    def test_the_tables_are_read_from_the_code(self):
        # Guards the reader itself: the bands as the driver's size function knows them.
        self.assertEqual([b[0] for b in self.bands], [48000, 96000, 192000, 384000])
        self.assertEqual(self.bands[0][1][5], 256)
        self.assertEqual(self.bands[3][1][9], 16384)

    def test_well_formed_html5_in_utf8_and_in_its_language(self):
        for _, iso, path, page in self.pages():
            with self.subTest(page=path.name):
                self.assertEqual(page.errors, [])
                self.assertEqual((page.doctype or "").lower(), "doctype html")
                self.assertEqual((page.charset or "").lower(), "utf-8")
                self.assertIn(b'<meta charset="utf-8">', path.read_bytes()[:1024], "charset within the first 1024 bytes")
                self.assertEqual(page.lang, iso)
                self.assertIn("BRIXEN", page.title)

    def test_buffer_size_table_matches_the_latency_tables(self):
        for _, _, path, page in self.pages():
            with self.subTest(page=path.name):
                header = [row for row in page.head_rows if len(row) == 11]
                self.assertEqual(len(header), 1, "one header row: the frequency column and levels 1 to 10")
                self.assertEqual(header[0][1:], [str(k) for k in range(1, 11)])
                rows = [row for row in page.body_rows if len(row) == 11]
                self.assertEqual(len(rows), len(self.bands), "one row per frequency band")
                seen = set()
                for row in rows:
                    rates = rates_in(row[0])
                    band = {band_of(rate, self.bands) for rate in rates}
                    self.assertEqual(len(band), 1, f"row {row[0]!r} must name frequencies of one band")
                    band = band.pop()
                    self.assertIsNotNone(band, row[0])
                    seen.add(band)
                    self.assertEqual([int(c) for c in row[1:]], self.bands[band][1], f"row {row[0]!r}")
                self.assertEqual(seen, set(range(len(self.bands))))

    def test_quoted_program_texts_match_the_string_table(self):
        for stem, _, path, page in self.pages():
            with self.subTest(page=path.name):
                table = dict(cf.string_table(stem))
                names = set()
                for name, text in page.quotes:
                    self.assertIn(name, table, f"data-ids={name}")
                    expected = table[name].replace("__MODEL__", "BRIXEN")
                    self.assertEqual(text, expected, f"{name} quoted differently from the string table")
                    names.add(name)
                self.assertLessEqual(REQUIRED_QUOTES, names, "every message the program shows is explained")

    def test_shared_parts_are_up_to_date(self):
        result = subprocess.run([sys.executable, str(cf.README_DIR / "update_pages.py"), "--check"],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False, verbosity=1).result.wasSuccessful() else 1)
