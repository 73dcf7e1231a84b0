"""Checks a PNG file with Python's own zlib: signature, every chunk's CRC, the header,
and image data that inflates to exactly height rows of the header's width. Prints
"WIDTH HEIGHT" when the image is whole; exits 1 with the fault otherwise."""
import struct
import sys
import zlib

CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def fail(why):
    print(why, file=sys.stderr)
    sys.exit(1)


data = open(sys.argv[1], "rb").read()
if data[:8] != b"\x89PNG\r\n\x1a\n":
    fail("no PNG signature")
at, chunks, idat = 8, [], b""
while at < len(data):
    if at + 8 > len(data):
        fail("truncated chunk")
    length, kind = struct.unpack(">I4s", data[at:at + 8])
    body = data[at + 8:at + 8 + length]
    crc = struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0]
    if zlib.crc32(kind + body) != crc:
        fail("bad CRC in " + kind.decode("latin-1"))
    chunks.append(kind)
    if kind == b"IHDR":
        width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
    if kind == b"IDAT":
        idat += body
    at += 12 + length
if not chunks or chunks[0] != b"IHDR" or chunks[-1] != b"IEND":
    fail("chunks out of order")
if interlace != 0:
    fail("interlaced image")
row = 1 + (width * CHANNELS[colour] * depth + 7) // 8
if len(zlib.decompress(idat)) != height * row:
    fail("image data do not fill the image")
print(width, height)
