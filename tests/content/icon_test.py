"""The program icon as draw_icon.py writes it: the images the program file and both
dialogs need (16, 32, 48 pixels at 8 and 32 bits, 256 at 32 bits as PNG), each a valid
entry whose header agrees with the directory, an opaque picture with transparent
corners, and the same bytes on every run (the build is reproducible)."""
import pathlib
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

import content_files as cf

SCRIPT = cf.ROOT / "settings" / "resources" / "draw_icon.py"
EXPECTED = [(16, 8), (32, 8), (48, 8), (16, 32), (32, 32), (48, 32), (256, 32)]


def decode_png(blob):
    assert blob[:8] == b"\x89PNG\r\n\x1a\n", "PNG signature"
    pos, idat, header = 8, b"", None
    while pos < len(blob):
        length, kind = struct.unpack_from(">I4s", blob, pos)
        body = blob[pos + 8:pos + 8 + length]
        crc, = struct.unpack_from(">I", blob, pos + 8 + length)
        assert crc == zlib.crc32(kind + body), f"CRC of {kind}"
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, color, _, _, interlace = header
    assert (depth, color, interlace) == (8, 6, 0), "8-bit RGBA, not interlaced"
    raw = zlib.decompress(idat)
    stride = width * 4 + 1
    assert len(raw) == stride * height
    return width, [[raw[y * stride + 1 + 4 * x + 3] > 0 for x in range(width)] for y in range(height)]


def decode_bmp(blob, size, bpp):
    """Opacity per pixel from the AND mask (and alpha at 32 bits), rows top to bottom."""
    hsize, width, height, planes, bitcount, compression = struct.unpack_from("<IiiHHI", blob, 0)
    assert (hsize, width, height, planes, bitcount, compression) == (40, size, 2 * size, 1, bpp, 0)
    palette = 1024 if bpp == 8 else 0
    xor_stride = ((size * bpp + 31) // 32) * 4
    mask_stride = ((size + 31) // 32) * 4
    assert len(blob) == 40 + palette + (xor_stride + mask_stride) * size, "image size"
    mask = blob[40 + palette + xor_stride * size:]
    xor = blob[40 + palette:40 + palette + xor_stride * size]
    rows = []
    for y in range(size):
        src = size - 1 - y
        row = []
        for x in range(size):
            opaque = not mask[src * mask_stride + x // 8] & (0x80 >> (x % 8))
            if bpp == 32:
                alpha = xor[src * xor_stride + 4 * x + 3]
                assert opaque == (alpha > 0), "mask agrees with alpha"
            row.append(opaque)
        rows.append(row)
    return rows


class ProgramIcon(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as tmp:
            runs = []
            for name in ("a.ico", "b.ico"):
                out = pathlib.Path(tmp) / name
                subprocess.run([sys.executable, str(SCRIPT), str(out)], check=True)
                runs.append(out.read_bytes())
        cls.data, cls.second = runs

    def entries(self):
        reserved, kind, count = struct.unpack_from("<HHH", self.data, 0)
        self.assertEqual((reserved, kind), (0, 1))
        for i in range(count):
            w, h, colors, res, planes, bpp, length, offset = struct.unpack_from("<BBBBHHII", self.data, 6 + 16 * i)
            self.assertEqual((w, colors, res, planes), (h, 0, 0, 1))
            self.assertLessEqual(offset + length, len(self.data))
            yield (w or 256), bpp, self.data[offset:offset + length]

    def test_images_sizes_and_depths(self):
        self.assertEqual([(size, bpp) for size, bpp, _ in self.entries()], EXPECTED)

    def test_every_image_decodes_to_a_tile_with_transparent_corners(self):
        for size, bpp, blob in self.entries():
            with self.subTest(size=size, bpp=bpp):
                if size == 256:
                    width, opaque = decode_png(blob)
                    self.assertEqual(width, 256)
                else:
                    opaque = decode_bmp(blob, size, bpp)
                self.assertFalse(opaque[0][0] or opaque[0][-1] or opaque[-1][0] or opaque[-1][-1],
                                 "rounded corners are transparent")
                self.assertTrue(opaque[size // 2][size // 2])
                self.assertGreater(sum(map(sum, opaque)), size * size * 3 // 4)

    def test_same_bytes_on_every_run(self):
        self.assertEqual(self.data, self.second)


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False, verbosity=1).result.wasSuccessful() else 1)
