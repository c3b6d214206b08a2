#!/usr/bin/env python3
"""Writes a gzip-compressed tar for the package reader's tests.

Usage: make_package.py OUTDIR SPECS.json
SPECS: a list of SPEC, each written as OUTDIR/N.tar.gz (N from 0), all in one run because
starting the interpreter costs more than writing a small archive.
SPEC: {"format": "pax"|"gnu"|"ustar", "entries": [ENTRY, ...]}
ENTRY: {"name": str, "type": "file"|"afile"|"dir"|"symlink"|"hardlink"|"chr"|"fifo",
        "data": str (utf-8) | "from": path | "zeros": int | "random": int, "link": str,
        "pax": {key: value}}
"afile" writes the old-style regular type byte 0.
"""
import io
import json
import os
import sys
import tarfile

TYPES = {
    "file": tarfile.REGTYPE,
    "afile": tarfile.AREGTYPE,
    "dir": tarfile.DIRTYPE,
    "symlink": tarfile.SYMTYPE,
    "hardlink": tarfile.LNKTYPE,
    "chr": tarfile.CHRTYPE,
    "fifo": tarfile.FIFOTYPE,
}
FORMATS = {"pax": tarfile.PAX_FORMAT, "gnu": tarfile.GNU_FORMAT, "ustar": tarfile.USTAR_FORMAT}


class Zeros(io.RawIOBase):
    def __init__(self, n):
        self.left = n

    def readable(self):
        return True

    def readinto(self, buf):
        n = min(len(buf), self.left)
        buf[:n] = bytes(n)
        self.left -= n
        return n


def content(entry):
    if "data" in entry:
        data = entry["data"].encode("utf-8", "surrogateescape")
        return len(data), io.BytesIO(data)
    if "from" in entry:
        with open(entry["from"], "rb") as f:
            data = f.read()
        return len(data), io.BytesIO(data)
    if "random" in entry:
        data = os.urandom(entry["random"])
        return len(data), io.BytesIO(data)
    n = entry.get("zeros", 0)
    return n, io.BufferedReader(Zeros(n))


def write(out, spec):
    with open(out, "wb") as raw:
        with tarfile.open(fileobj=raw, mode="w:gz", format=FORMATS[spec.get("format", "pax")],
                          compresslevel=1) as tar:
            for entry in spec["entries"]:
                info = tarfile.TarInfo(entry["name"])
                info.type = TYPES[entry.get("type", "file")]
                info.mode = 0o755 if info.type == tarfile.DIRTYPE else 0o644
                if "pax" in entry:
                    info.pax_headers = entry["pax"]
                info.linkname = entry.get("link", "")
                if info.type in (tarfile.REGTYPE, tarfile.AREGTYPE):
                    info.size, data = content(entry)
                    tar.addfile(info, data)
                else:
                    tar.addfile(info)


def main():
    out_dir, specs_path = sys.argv[1], sys.argv[2]
    with open(specs_path) as f:
        specs = json.load(f)
    for n, spec in enumerate(specs):
        write(f"{out_dir}/{n}.tar.gz", spec)


main()
