#!/usr/bin/python3
"""Compares the EXIF block of a JPEG that Morvane saved with the block of its source, as
exiftool reads them.

    exif_compare.py SOURCE OUTPUT                   one pair; exit 1 on a fault
    exif_compare.py --table OUTPUT_DIR SOURCE...     a table, each source with the output
                                                     of its name

A fault: a tag the record keeps (the rows of imageio/codecs/tiff/exiftags.cpp) missing or
changed in the output (the pixel dimensions must give the saved size, the resolution the
saved JFIF density), a thumbnail of the source missing from the output or not decoding,
the block not the first APP1 marker or not the only EXIF one, or a warning or error of
`exiftool -validate` that the source does not have. Tags outside the record's list and
maker-note entries are counted, not required.
"""
import io
import json
import os
import re
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GROUP_OF_IFD = {"kMain": "IFD0", "kExif": "ExifIFD", "kGps": "GPS"}
RESOLUTION_TAGS = {282, 283, 296}
COMPONENTS_TAG = 37121  # describes the JPEG as written: Y, Cb, Cr or R, G, B
PIXEL_TAGS = {40962: 0, 40963: 1}


def kept_tags():
    """(group, tag id) of every row of the record's EXIF table."""
    tags_h = open(os.path.join(REPO, "imageio/codecs/tiff/tifftags.h")).read()
    values = {m.group(1): int(m.group(2)) for m in
              re.finditer(r"constexpr uint16_t (kTag\w+) = (\d+);", tags_h)}
    table = open(os.path.join(REPO, "imageio/codecs/tiff/exiftags.cpp")).read()
    rows = re.findall(r"\{(kTag\w+), (kMain|kExif|kGps),", table)
    return {(GROUP_OF_IFD[ifd], values[name]) for name, ifd in rows}


def exiftool_tags(path):
    out = subprocess.run(["exiftool", "-j", "-G0:1", "-D", "-n", "-a", "-u", path],
                         capture_output=True, text=True, check=True).stdout
    tags = {}
    for key, entry in json.loads(out)[0].items():
        if not isinstance(entry, dict):
            continue
        parts = key.split(":")
        tags[(parts[0], parts[1] if len(parts) > 2 else "", parts[-1])] = entry
    return tags


def validate_messages(path):
    out = subprocess.run(["exiftool", "-validate", "-warning", "-error", "-a", "-s", "-s", "-s", path],
                         capture_output=True, text=True).stdout
    return {line.strip() for line in out.splitlines()[1:] if line.strip()}


def is_empty(value):
    # Text of spaces or zeros, and a rational 0/0, say nothing: a record drops them.
    return str(value).strip(" \0") == "" or value == "undef"


def same_value(a, b):
    if a == "undef":
        a = 0
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return abs(a - b) <= 1e-6 * max(1.0, abs(a))
    sa, sb = str(a).strip(), str(b).strip()
    if sa == sb:
        return True
    ta, tb = sa.split(), sb.split()
    if len(ta) != len(tb):
        return False
    try:
        return all(abs(float(x) - float(y)) <= 1e-6 * max(1.0, abs(float(x))) for x, y in zip(ta, tb))
    except ValueError:
        return False


def app1_markers(path):
    """The APP1 payloads of a JPEG file, in order."""
    data = open(path, "rb").read()
    pos, found = 2, []
    while pos + 4 <= len(data) and data[pos] == 0xFF:
        code = data[pos + 1]
        if code == 0xDA or code == 0xD9:
            break
        length = int.from_bytes(data[pos + 2:pos + 4], "big")
        if code == 0xE1:
            found.append(data[pos + 4:pos + 2 + length])
        pos += 2 + length
    return found


def thumbnail_size(path):
    raw = subprocess.run(["exiftool", "-b", "-ThumbnailImage", path], capture_output=True).stdout
    if not raw:
        return None
    try:
        from PIL import Image
        image = Image.open(io.BytesIO(raw))
        image.load()
        return image.size
    except Exception:
        return (0, 0)


def compare(source, output):
    """(faults, facts) for one pair."""
    faults, facts = [], {}
    kept = kept_tags()
    src, out = exiftool_tags(source), exiftool_tags(output)
    file_tags = {name: e["val"] for (g0, _, name), e in out.items() if g0 == "File"}
    size = (file_tags.get("ImageWidth"), file_tags.get("ImageHeight"))

    def by_id(tags, group):
        return {e["id"]: e["val"] for (g0, g1, _), e in tags.items()
                if g0 == "EXIF" and g1 == group and isinstance(e.get("id"), int)}

    same = changed = dropped = 0
    for group in ("IFD0", "ExifIFD", "GPS"):
        s, o = by_id(src, group), by_id(out, group)
        for tag, value in s.items():
            if (group, tag) not in kept:
                dropped += 1
                continue
            if tag in RESOLUTION_TAGS or tag == COMPONENTS_TAG:
                continue
            if tag in PIXEL_TAGS:
                if o.get(tag) != size[PIXEL_TAGS[tag]]:
                    faults.append(f"{group} {tag}: {o.get(tag)} is not the saved size {size}")
                continue
            if tag not in o and is_empty(value):
                same += 1
            elif tag not in o:
                faults.append(f"{group} {tag} missing (was {value!r})")
                changed += 1
            elif not same_value(value, o[tag]):
                faults.append(f"{group} {tag}: {value!r} became {o[tag]!r}")
                changed += 1
            else:
                same += 1
    # The resolution follows the saved JFIF density (dots per inch).
    o0 = by_id(out, "IFD0")
    jfif = {e["id"]: e["val"] for (g0, _, _), e in out.items() if g0 == "JFIF"}
    if 282 in o0 and jfif.get(3) not in (None, o0[282]):
        faults.append(f"XResolution {o0[282]} is not the JFIF density {jfif.get(3)}")
    facts["kept"], facts["dropped"] = same, dropped

    def maker_count(tags):
        return sum(1 for (g0, _, _) in tags if g0 == "MakerNotes")
    facts["maker"] = (maker_count(out), maker_count(src))

    src_thumb, out_thumb = thumbnail_size(source), thumbnail_size(output)
    facts["thumbnail"] = (src_thumb, out_thumb)
    if src_thumb and (not out_thumb or out_thumb == (0, 0)):
        faults.append(f"thumbnail {src_thumb} lost or not decodable ({out_thumb})")

    app1 = app1_markers(output)
    exif = [i for i, p in enumerate(app1) if p.startswith(b"Exif\0")]
    had = any(p.startswith(b"Exif\0") for p in app1_markers(source))
    if exif != ([0] if had else []):
        faults.append(f"EXIF APP1 markers at {exif} among {len(app1)} APP1 markers")

    new = validate_messages(output) - validate_messages(source)
    facts["new_warnings"] = sorted(new)
    faults += [f"validate: {m}" for m in sorted(new)]
    return faults, facts


def main(argv):
    if len(argv) >= 3 and argv[0] == "--table":
        out_dir = argv[1]
        print("| file | tags kept | tags outside the list | maker-note tags (out/src) | thumbnail (src -> out) | faults |")
        print("| --- | ---: | ---: | ---: | --- | --- |")
        bad = 0
        for source in argv[2:]:
            name = os.path.basename(source)
            output = os.path.join(out_dir, name)
            if not os.path.exists(output):
                print(f"| {name} | | | | | no output |")
                bad += 1
                continue
            faults, f = compare(source, output)
            bad += bool(faults)
            thumbs = " -> ".join("none" if t is None else f"{t[0]}x{t[1]}" for t in f["thumbnail"])
            print(f"| {name} | {f['kept']} | {f['dropped']} | {f['maker'][0]}/{f['maker'][1]} | {thumbs} | "
                  f"{'; '.join(faults) or 'none'} |")
        return 1 if bad else 0
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    faults, facts = compare(argv[0], argv[1])
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
