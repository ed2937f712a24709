#!/usr/bin/env python3
"""Writes vendor_name_words.h: the words that the registry in memory keeps
as one or two bytes (see vendor_owners.cpp).

usage: discovery/vendors/make_name_words.py [REGISTRY]

REGISTRY defaults to data/VeltraneMACVendors.txt. A word is what a name
holds between spaces, with the space before it when there is one; each
distinct name counts once. The words of 2 to 16 bytes that save the most
come first: 30 of one byte, then 512 of two. Any list works (a word that no name uses costs
only its own bytes), so the list needs remaking only when the names of the
registry have changed much.
"""
import collections
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
ONE_BYTE = 30
TWO_BYTES = 512
MAXIMUM_LENGTH = 16


def names(registry):
    seen = {}
    for line in registry.read_bytes().split(b"\n"):
        if line and not line.startswith(b"#") and b"\t" in line:
            seen.setdefault(line.split(b"\t", 1)[1], None)
    return list(seen)


def words(name):
    return re.findall(rb" ?[^ ]+", name)


def main():
    registry = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else HERE.parent.parent / "data" / "VeltraneMACVendors.txt"
    counts = collections.Counter()
    for name in names(registry):
        counts.update(words(name))
    # Printable ASCII only, long enough to save a byte, short enough to be
    # compared in two 8-byte words.
    usable = {w: n for w, n in counts.items()
              if all(0x20 < b < 0x7F for b in w.lstrip(b" ")) and 2 <= len(w) <= MAXIMUM_LENGTH}
    one = sorted(usable, key=lambda w: (-usable[w] * (len(w) - 1), w))[:ONE_BYTE]
    rest = [w for w in usable if w not in one and len(w) >= 3]
    two = sorted(rest, key=lambda w: (-usable[w] * (len(w) - 2), w))[:TWO_BYTES]
    out = ["// Made by make_name_words.py from the registry's names; do not edit.",
           "// The words of vendor names kept as one byte (the first 30) or two.",
           "#pragma once", "", "namespace veltrane::vendor_words {", "",
           f"inline constexpr int kOneByte = {len(one)};",
           f"inline constexpr int kCount = {len(one) + len(two)};",
           f"inline constexpr int kLongest = {MAXIMUM_LENGTH};", "",
           "// Each word ended by a NUL.",
           "inline constexpr char kText[] ="]
    for w in one + two:
        text = w.decode().replace("\\", "\\\\").replace('"', '\\"')
        out.append(f'    "{text}\\0"')
    out[-1] += ";"
    out += ["", "}  // namespace veltrane::vendor_words", ""]
    (HERE / "vendor_name_words.h").write_text("\n".join(out))


if __name__ == "__main__":
    main()
