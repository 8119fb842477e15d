"""Packs the program's icon PNGs into icon.icns, icon.ico and the raw RGBA
window icon (32 x 32, 4,096 bytes). Usage: pack_icons.py <icons dir> <512px png>"""
import struct
import sys
import zlib
from pathlib import Path


def decode_png_rgba(data: bytes) -> tuple[int, int, bytes]:
    """Decodes an 8-bit RGBA, non-interlaced PNG into raw pixels."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
    if header is None:
        raise ValueError("PNG without header")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 6 or interlace != 0:
        raise ValueError(f"unsupported PNG: depth {depth}, colour type {colour}, interlace {interlace}")
    raw, stride, out = zlib.decompress(idat), width * 4, bytearray()
    previous = bytearray(stride)
    for row in range(height):
        start = row * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = previous[i]
            c = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        out += line
        previous = line
    return width, height, bytes(out)


def main() -> None:
    icons, big = Path(sys.argv[1]), Path(sys.argv[2])
    png32 = (icons / "32x32.png").read_bytes()
    png128 = (icons / "128x128.png").read_bytes()
    png256 = (icons / "128x128@2x.png").read_bytes()
    png512 = big.read_bytes()

    width, height, pixels = decode_png_rgba(png32)
    assert (width, height, len(pixels)) == (32, 32, 4096)
    (icons / "window-icon-32x32.rgba").write_bytes(pixels)

    entries = [(b"ic07", png128), (b"ic08", png256), (b"ic09", png512)]
    body = b"".join(kind + struct.pack(">I", 8 + len(png)) + png for kind, png in entries)
    (icons / "icon.icns").write_bytes(b"icns" + struct.pack(">I", 8 + len(body)) + body)

    images = [(32, png32), (128, png128), (256, png256)]
    offset = 6 + 16 * len(images)
    directory, blobs = b"", b""
    for size, png in images:
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(png), offset + len(blobs))
        blobs += png
    (icons / "icon.ico").write_bytes(struct.pack("<HHH", 0, 1, len(images)) + directory + blobs)


if __name__ == "__main__":
    main()
