"""The string tables as the Windows program sees them: compiles string_tables.rc with
windres and reads every entry back from the binary resource file, per language.
Catches escapes or characters that windres reads differently from a C compiler
(the headless build's path) and a table declared under the wrong language.
Exits 77 (skipped) where no mingw-w64 windres is installed."""
import shutil
import struct
import subprocess
import sys
import tempfile
import pathlib

import content_files as cf

RT_STRING = 6


def _id_or_name(data, pos):
    if struct.unpack_from("<H", data, pos)[0] == 0xFFFF:
        return struct.unpack_from("<H", data, pos + 2)[0], pos + 4
    end = pos
    while struct.unpack_from("<H", data, end)[0]:
        end += 2
    return data[pos:end].decode("utf-16-le"), end + 2


def read_string_resources(data):
    """{(langid, string id): text} of every RT_STRING block in a .res file."""
    strings = {}
    pos = 0
    while pos + 8 <= len(data):
        size, header = struct.unpack_from("<II", data, pos)
        kind, p = _id_or_name(data, pos + 8)
        name, p = _id_or_name(data, p)
        p = (p + 3) & ~3
        langid = struct.unpack_from("<IHH", data, p)[2]
        body = data[pos + header:pos + header + size]
        if kind == RT_STRING:
            q = 0
            for slot in range(16):
                length = struct.unpack_from("<H", body, q)[0]
                if length:
                    text = body[q + 2:q + 2 + 2 * length].decode("utf-16-le")
                    strings[(langid, (name - 1) * 16 + slot)] = text
                q += 2 + 2 * length
        pos = (pos + header + size + 3) & ~3
    return strings


def main():
    windres = shutil.which("x86_64-w64-mingw32-windres")
    if not windres:
        print("skipped: x86_64-w64-mingw32-windres not installed")
        return 77
    with tempfile.TemporaryDirectory() as tmp:
        rc = pathlib.Path(tmp) / "strings.rc"
        # The program's resource script declares UTF-8 before it includes the tables.
        rc.write_text('#pragma code_page(65001)\n#include "string_tables.rc"\n', encoding="ascii")
        res = pathlib.Path(tmp) / "strings.res"
        subprocess.run([windres, "-I", str(cf.STRINGS), "-O", "res", str(rc), str(res)],
                       check=True, stderr=subprocess.DEVNULL)
        found = read_string_resources(res.read_bytes())

    ids = cf.string_ids()
    failures = []
    expected_keys = set()
    for primary, sub, stem, _, _ in cf.languages():
        langid = (sub << 10) | primary
        for name, text in cf.string_table(stem):
            key = (langid, ids[name])
            expected_keys.add(key)
            if found.get(key) != text:
                failures.append(f"{stem} {name}: resource {found.get(key)!r}, table {text!r}")
    extra = set(found) - expected_keys
    failures += [f"unexpected resource string {key}" for key in sorted(extra)]
    for line in failures:
        print("FAIL", line)
    print(f"{len(expected_keys)} strings compared, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
