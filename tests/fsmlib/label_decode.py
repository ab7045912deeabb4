#!/usr/bin/env python3
"""Independent reader of the volume label, written from the on-disk layout
with struct and zlib only. Prints key=value lines that the tests compare with
the library's own view.

  label_decode.py decode <disk> <block size>
  label_decode.py sfdisk <file holding `sfdisk --json` output>
"""
import json
import struct
import sys
import zlib


def guid(b):
    a, b2, c = struct.unpack_from("<IHH", b, 0)
    return "%08x-%04x-%04x-%s-%s" % (a, b2, c, b[8:10].hex(), b[10:16].hex())


def word_sum(b):
    return sum(struct.unpack(">%dI" % (len(b) // 4), b)) & 0xFFFFFFFF


def xor16(b):
    x = 0
    for (w,) in struct.iter_unpack(">H", b):
        x ^= w
    return x


def record(out, rec):
    out["record_sum"] = word_sum(rec)
    out["name"] = rec[0:256].split(b"\0")[0].decode("latin-1")
    out["inquiry"] = rec[256:288].split(b"\0")[0].decode("latin-1")
    out["serial"] = rec[288:352].split(b"\0")[0].decode("latin-1")
    out["depth"] = rec[352]
    out["depth_xor_ok"] = int(rec[352] ^ rec[353] == 0xFF)
    out["version"], out["stripebreadth"], out["csum"] = struct.unpack_from(">III", rec, 504)


def gpt_header(disk, lba, bps):
    h = disk[lba * bps:(lba + 1) * bps]
    f = struct.unpack_from("<8sIIIIQQQQ16sQIII", h, 0)
    sig, rev, hsize, hcrc, _res, my, alt, first, last, dguid, elba, n, esz, acrc = f
    zeroed = bytearray(h[:hsize])
    struct.pack_into("<I", zeroed, 16, 0)
    return {
        "sig": sig, "rev": rev, "hsize": hsize, "hcrc_ok": int(zlib.crc32(bytes(zeroed)) == hcrc),
        "my": my, "alt": alt, "first": first, "last": last, "guid": guid(dguid),
        "elba": elba, "n": n, "esz": esz, "acrc": acrc,
    }


def decode(path, bps):
    with open(path, "rb") as f:
        f.seek(0, 2)
        size = f.tell()
        f.seek(0)
        head = f.read(1 << 20)
        nblocks = size // bps
        out = {"blocks": nblocks}
        magic = struct.unpack_from(">I", head, 0)[0]
        if magic in (0x0BE5A941, 0x05EAF00D):
            vh = head[:512]
            out["form"] = "vtoc"
            out["vh_sum"] = word_sum(vh)
            out["vh_xor"] = xor16(vh)
            out["sun_magic"] = "%04x" % struct.unpack_from(">H", vh, 508)[0]
            name, lbn, nbytes = struct.unpack_from(">8sII", vh, 72)
            out["vdir"] = "%s/%d/%d" % (name.decode("latin-1"), lbn, nbytes)
            nb, first, typ = struct.unpack_from(">III", vh, 312)
            out["data"] = "%d+%d type %d" % (first, nb, typ)
            record(out, head[lbn * 512:lbn * 512 + 520])
        else:
            out["form"] = "gpt"
            out["mbr_sig"] = "%04x" % struct.unpack_from("<H", head, 510)[0]
            rec0 = head[446:462]
            out["pmbr"] = "%02x %d %d" % (rec0[4], *struct.unpack_from("<II", rec0, 8))
            h = gpt_header(head, 1, bps)
            for k, v in h.items():
                out["hdr_" + k] = v.decode() if isinstance(v, bytes) else v
            arr = head[h["elba"] * bps:h["elba"] * bps + h["n"] * h["esz"]]
            out["array_crc_ok"] = int(zlib.crc32(arr) == h["acrc"])
            for i in range(h["n"]):
                e = arr[i * h["esz"]:(i + 1) * h["esz"]]
                t = guid(e[0:16])
                if t == "00000000-0000-0000-0000-000000000000":
                    continue
                start, end, attrs = struct.unpack_from("<QQQ", e, 32)
                name = e[56:128].decode("utf-16-le").split("\0")[0]
                out["p%d" % i] = "%s %d %d %d %s %s" % (t, start, end, attrs, guid(e[16:32]), name)
            lba = struct.unpack_from("<Q", arr, 32)[0]
            record(out, head[lba * bps:lba * bps + 520])
            # Backup header and its array at the end of the disk.
            f.seek(h["alt"] * bps)
            b = f.read(bps)
            bh = gpt_header(b, 0, bps)
            out["bak_hcrc_ok"] = bh["hcrc_ok"]
            out["bak_my"] = bh["my"]
            out["bak_alt"] = bh["alt"]
            out["bak_elba"] = bh["elba"]
            out["bak_guid"] = bh["guid"]
            f.seek(bh["elba"] * bps)
            barr = f.read(bh["n"] * bh["esz"])
            out["bak_array_same"] = int(barr == arr and zlib.crc32(barr) == bh["acrc"])
    for k in sorted(out):
        print("%s=%s" % (k, out[k]))


def sfdisk(path):
    with open(path) as f:
        t = json.load(f)["partitiontable"]
    print("label=%s" % t["label"])
    print("id=%s" % t["id"].lower())
    print("firstlba=%d" % t["firstlba"])
    print("lastlba=%d" % t["lastlba"])
    print("sectorsize=%d" % t.get("sectorsize", 512))
    for p in t["partitions"]:
        num = int("".join(c for c in p["node"][-2:] if c.isdigit()))
        print("part%d=%s %d %d %s %s" % (num, p["type"].lower(), p["start"], p["size"],
                                         p["uuid"].lower(), p.get("name", "")))


if __name__ == "__main__":
    if sys.argv[1] == "decode":
        decode(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "sfdisk":
        sfdisk(sys.argv[2])
    else:
        sys.exit("unknown command")
