#!/usr/bin/env python3
"""Independent reader of the configuration information block and of the
metadata block header, written from their layouts with struct and zlib only:
its own LZ4 block decoder and its own CRC-32C. Prints key=value lines that
the tests compare with the library's view.

  cfgi_decode.py cfgi <image> <text out>   header, word sum, text written out
  cfgi_decode.py mcan <block>              header fields and both checksums
"""
import struct
import sys
import zlib


def word_sum(b):
    return sum(struct.unpack(">%dI" % (len(b) // 4), b)) & 0xFFFFFFFF


def lz4_block(src):
    """Decodes one LZ4 block (sequences of token, literals, offset, match)."""
    out = bytearray()
    i = 0

    def more(n, i):
        while True:
            b = src[i]
            i += 1
            n += b
            if b != 255:
                return n, i

    while i < len(src):
        token = src[i]
        i += 1
        lit = token >> 4
        if lit == 15:
            lit, i = more(lit, i)
        if i + lit > len(src):
            raise ValueError("literals past the end")
        out += src[i:i + lit]
        i += lit
        if i == len(src):
            break  # the last sequence is literals only
        off = src[i] | src[i + 1] << 8
        i += 2
        if off == 0 or off > len(out):
            raise ValueError("bad offset %d" % off)
        ml = token & 15
        if ml == 15:
            ml, i = more(ml, i)
        ml += 4
        start = len(out) - off
        for k in range(ml):  # byte by byte: a match may overlap itself
            out.append(out[start + k])
    return bytes(out)


def crc32c_register(reg, data):
    for b in data:
        reg ^= b
        for _ in range(8):
            reg = (reg >> 1) ^ (0x82F63B78 if reg & 1 else 0)
    return reg


# The published check value of CRC-32C: the decoder's own CRC is right.
assert crc32c_register(0xFFFFFFFF, b"123456789") ^ 0xFFFFFFFF == 0xE3069283


def cfgi(image, text_out):
    data = open(image, "rb").read()
    block = data[:65536]
    marker, csum, vers, con, orig, res = struct.unpack_from(">8sIIIIQ", block, 0)
    print("marker=%s" % marker.decode("latin-1"))
    print("sum_ok=%d" % int(word_sum(block) == 0))
    print("vers=%d" % vers)
    print("con_len=%d" % con)
    print("orig_len=%d" % orig)
    print("reserved=%d" % res)
    print("tail_zero=%d" % int(not any(block[32 + con:]) and not any(data[65536:])))
    text = lz4_block(block[32:32 + con])
    print("decoded_len=%d" % len(text))
    open(text_out, "wb").write(text)


def mcan(path):
    block = open(path, "rb").read()
    magic, csum, kind, _res, hdr, scope, size = struct.unpack_from(">IIBBHHH", block, 0)
    region = block[8:scope * 8]
    print("magic=%d" % magic)
    print("stored=%d" % csum)
    print("kind=%d" % kind)
    print("hdr=%d" % hdr)
    print("scope=%d" % scope)
    print("size=%d" % size)
    print("crc32=%d" % zlib.crc32(region))
    print("crc32c=%d" % crc32c_register(0xFFFFFFFF, region))


if __name__ == "__main__":
    if sys.argv[1] == "cfgi":
        cfgi(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "mcan":
        mcan(sys.argv[2])
    else:
        sys.exit("unknown command")
