#!/usr/bin/env python3
"""Keeps the shared parts of the README pages in step with their sources:
  - the style block, from readme.css;
  - the buffer size table body, from the size bands of common/latency_tables.cpp
    (the table the driver and the settings program use), one row per frequency band,
    labelled with the sampling frequencies the settings program offers in that band.
Each page marks the parts with <!-- begin: NAME --> ... <!-- end: NAME -->.

usage: update_pages.py           rewrite the pages that are out of date
       update_pages.py --check   only report them (exit 1 if any)
"""
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
LATENCY_TABLES = HERE.parents[2] / "common" / "latency_tables.cpp"
DEFAULT_LEVEL = 5
# The sampling frequencies of the settings program's frequency list.
OFFERED_RATES = (44100, 48000, 88200, 96000, 176400, 192000, 352800)
# Languages that write a decimal comma.
DECIMAL_COMMA = {"de", "es", "fr", "it", "nl", "pt"}


def size_bands():
    """[(upToRate, [size per level 0..9])] from the kSizeBands table of the code."""
    text = LATENCY_TABLES.read_text(encoding="utf-8")
    body = re.search(r"kSizeBands\[\]\s*=\s*\{(.*?)\n\};", text, re.S)
    if not body:
        raise SystemExit(f"kSizeBands not found in {LATENCY_TABLES}")
    return [(int(rate), [int(s) for s in sizes.split(",")])
            for rate, sizes in re.findall(r"\{\s*(\d+)\s*,\s*\{([\d,\s]+)\}\s*\}", body.group(1))]


def khz(rate, lang):
    text = f"{rate / 1000:g}"
    return text.replace(".", ",") if lang in DECIMAL_COMMA else text


def band_rates(bands):
    """The offered frequencies of each band, in band order."""
    rates, low = [], 0
    for up_to, _ in bands:
        rates.append([r for r in OFFERED_RATES if low < r <= up_to])
        low = up_to
    return rates


def table_body(lang):
    bands = size_bands()
    rows = []
    for (_, sizes), rates in zip(bands, band_rates(bands)):
        label = " / ".join(khz(r, lang) for r in rates) + " kHz"
        cells = "".join(f'<td class="default">{s}</td>' if level == DEFAULT_LEVEL else f"<td>{s}</td>"
                        for level, s in enumerate(sizes))
        rows.append(f'<tr><th scope="row">{label}</th>{cells}</tr>')
    return "<tbody>\n" + "\n".join(rows) + "\n</tbody>"


def style():
    return "<style>\n" + (HERE / "readme.css").read_text(encoding="utf-8") + "</style>"


def replace_part(page, name, content, path):
    pattern = re.compile(rf"(<!-- begin: {name} -->\n)(?:.*?\n)?(<!-- end: {name} -->)", re.S)
    if len(pattern.findall(page)) != 1:
        raise SystemExit(f"{path.name}: needs exactly one '{name}' part")
    return pattern.sub(lambda m: m.group(1) + content + "\n" + m.group(2), page)


def updated(path):
    page = path.read_text(encoding="utf-8")
    lang = re.search(r'<html lang="([a-z]+)', page).group(1)
    page = replace_part(page, "style", style(), path)
    return replace_part(page, "buffer sizes", table_body(lang), path)


def pages():
    return sorted(HERE.glob("Readme_*.htm"))


def main():
    check = "--check" in sys.argv[1:]
    stale = []
    for path in pages():
        new = updated(path)
        if new != path.read_text(encoding="utf-8"):
            stale.append(path.name)
            if not check:
                path.write_text(new, encoding="utf-8", newline="\n")
    for name in stale:
        print(("out of date: " if check else "updated: ") + name)
    return 1 if check and stale else 0


if __name__ == "__main__":
    sys.exit(main())
