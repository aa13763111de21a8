"""Readers for the settings program's content files: string ids, string tables and the
language table, shared by the content tests so each file has one parser."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
STRINGS = ROOT / "settings" / "resources" / "strings"
README_DIR = ROOT / "settings" / "resources" / "readme"

_ESCAPES = {'"': '"', "\\": "\\", "n": "\n", "t": "\t"}
_LINE = re.compile(r'^NX_STRING\((IDS_[A-Z0-9_]+), "(.*)"\)$')


def string_ids():
    """{name: number} from string_ids.h."""
    text = (STRINGS / "string_ids.h").read_text(encoding="ascii")
    return {name: int(num) for name, num in re.findall(r"^#define (IDS_\w+)\s+(\d+)", text, re.M)}


def unescape(literal, where):
    """The text of a C string literal body that may use only \\" \\\\ \\n \\t."""
    out = []
    i = 0
    while i < len(literal):
        c = literal[i]
        if c == "\\":
            nxt = literal[i + 1:i + 2]
            if nxt not in _ESCAPES:
                raise ValueError(f"{where}: escape \\{nxt} is not one of \\\" \\\\ \\n \\t")
            out.append(_ESCAPES[nxt])
            i += 2
            continue
        if c == '"':
            raise ValueError(f"{where}: unescaped double quote")
        if ord(c) < 0x20 or ord(c) == 0x7F:
            raise ValueError(f"{where}: raw control character U+{ord(c):04X}")
        out.append(c)
        i += 1
    return "".join(out)


def string_table(stem):
    """[(name, text)] in file order from <stem>.inc; raises ValueError on any line
    that is neither a comment, blank, nor one well-formed NX_STRING entry."""
    path = STRINGS / f"{stem}.inc"
    raw = path.read_bytes()
    if raw.startswith(b"\xef\xbb\xbf"):
        raise ValueError(f"{path.name}: byte order mark (windres would read it as text)")
    entries = []
    for number, line in enumerate(raw.decode("utf-8").split("\n"), 1):
        where = f"{path.name}:{number}"
        if line.endswith("\r"):
            raise ValueError(f"{where}: carriage return")
        if not line.strip() or line.startswith("//"):
            continue
        match = _LINE.match(line)
        if not match:
            raise ValueError(f"{where}: not an NX_STRING(IDS_..., \"...\") line")
        entries.append((match.group(1), unescape(match.group(2), where)))
    return entries


def languages():
    """[(primary, sublanguage, stem, readme, iso)] from languages.h, English first."""
    text = (STRINGS / "languages.h").read_text(encoding="ascii")
    consts = {name: int(val, 16) for name, val in re.findall(r"^#define (NX_(?:SUB)?LANG_\w+)\s+(0x[0-9a-fA-F]+)", text, re.M)}
    rows = re.findall(r"^\s*X\((NX_LANG_\w+),\s*(NX_SUBLANG_\w+),\s*(\w+),\s*(\w+),\s*(\w+)\)", text, re.M)
    return [(consts[p], consts[s], stem, readme, iso) for p, s, stem, readme, iso in rows]

