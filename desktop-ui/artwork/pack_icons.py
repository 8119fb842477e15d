"""Packs the program's icon PNGs into icon.icns and icon.ico.
Usage: pack_icons.py <icons dir> <512px png>"""
import struct
import sys
from pathlib import Path


def png_size(data: bytes) -> tuple[int, int]:
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise ValueError("not a PNG file")
    return struct.unpack(">II", data[16:24])


def main() -> None:
    icons, big = Path(sys.argv[1]), Path(sys.argv[2])
    png32 = (icons / "32x32.png").read_bytes()
    png128 = (icons / "128x128.png").read_bytes()
    png256 = (icons / "128x128@2x.png").read_bytes()
    png512 = big.read_bytes()

    for png, size in ((png32, 32), (png128, 128), (png256, 256), (png512, 512)):
        if png_size(png) != (size, size):
            raise SystemExit(f"expected a {size} x {size} image, got {png_size(png)}")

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
