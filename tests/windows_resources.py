#!/usr/bin/env python3
"""Compiles windows/kolvastrend.rc with the MinGW resource compiler and checks the binary .res:
the icon group 32512 with its seven 32-bit PNG images, the version block, the manifest and the
language of every resource.

Usage: windows_resources.py <source dir> <work dir>
"""
import pathlib
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
LANG_EN_US = 0x0409
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def align4(n):
    return (n + 3) & ~3


def read_id(buf, off):
    """A .res type or name: 0xFFFF + ordinal, or a NUL-terminated UTF-16 string."""
    (first,) = struct.unpack_from("<H", buf, off)
    if first == 0xFFFF:
        return struct.unpack_from("<H", buf, off + 2)[0], off + 4
    end = off
    while struct.unpack_from("<H", buf, end)[0] != 0:
        end += 2
    return buf[off:end].decode("utf-16-le"), end + 2


def parse_res(buf):
    """Yields (type, name, language, data) for each resource of a 32-bit .res file."""
    off = 0
    while off < len(buf):
        data_size, header_size = struct.unpack_from("<II", buf, off)
        rtype, p = read_id(buf, off + 8)
        name, p = read_id(buf, p)
        p = align4(p)
        _data_version, _flags, lang = struct.unpack_from("<IHH", buf, p)
        data = buf[off + header_size : off + header_size + data_size]
        if not (data_size == 0 and rtype == 0):  # the empty leading entry
            yield rtype, name, lang, data
        off = align4(off + header_size + data_size)


def parse_version_node(buf, off):
    """One VS_VERSIONINFO node: (key, value bytes, value type, children, end offset)."""
    length, value_len, vtype = struct.unpack_from("<HHH", buf, off)
    end = off + length
    p = off + 6
    key_end = p
    while struct.unpack_from("<H", buf, key_end)[0] != 0:
        key_end += 2
    key = buf[p:key_end].decode("utf-16-le")
    p = align4(key_end + 2)
    value_bytes = value_len * 2 if vtype == 1 else value_len
    value = buf[p : p + value_bytes]
    p = align4(p + value_bytes)
    children = []
    while p < end:
        child = parse_version_node(buf, p)
        children.append(child)
        p = align4(child[4])
    return key, value, vtype, children, end


def check_icons(resources):
    groups = [(n, l, d) for t, n, l, d in resources if t == RT_GROUP_ICON]
    check([n for n, _, _ in groups] == [32512], f"one icon group with id 32512, got {[n for n, _, _ in groups]}")
    if not groups:
        return
    _, _, data = groups[0]
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    check((reserved, kind, count) == (0, 1, 7), f"icon group header {(reserved, kind, count)}")
    icons = {n: d for t, n, _, d in resources if t == RT_ICON}
    sizes = []
    for i in range(count):
        w, h, _colors, _res, planes, bits, nbytes, icon_id = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * i)
        side = w or 256
        sizes.append(side)
        check(w == h, f"icon {i} is square")
        check(bits == 32 and planes == 1, f"icon {i}: {bits} bpp, {planes} planes")
        img = icons.get(icon_id, b"")
        check(len(img) == nbytes, f"icon {i}: size {len(img)} != directory {nbytes}")
        check(img[:8] == PNG_MAGIC, f"icon {i} is stored as PNG")
        if img[:8] == PNG_MAGIC:
            pw, ph, depth, colour = struct.unpack_from(">IIBB", img, 16)
            check((pw, ph) == (side, side), f"icon {i}: PNG is {pw}x{ph}, directory says {side}")
            check((depth, colour) == (8, 6), f"icon {i}: PNG must be 8-bit RGBA, is depth {depth} type {colour}")
    check(sizes == [16, 24, 32, 48, 64, 128, 256], f"icon sizes {sizes}")


def check_version(resources):
    blocks = [(n, d) for t, n, _, d in resources if t == RT_VERSION]
    check([n for n, _ in blocks] == [1], f"one version block with id 1, got {[n for n, _ in blocks]}")
    if not blocks:
        return
    key, fixed, _, children, _ = parse_version_node(blocks[0][1], 0)
    check(key == "VS_VERSION_INFO", f"version root key {key!r}")
    (sig, _struc, fv_ms, fv_ls, pv_ms, pv_ls, mask, flags, os_, ftype, fsub, date_ms, date_ls) = struct.unpack(
        "<13I", fixed
    )
    check(sig == 0xFEEF04BD, "fixed file info signature")
    check((fv_ms, fv_ls) == (3 << 16, 0), f"file version {fv_ms:#x} {fv_ls:#x}")
    check((pv_ms, pv_ls) == (3 << 16, 0), f"product version {pv_ms:#x} {pv_ls:#x}")
    check((mask, flags) == (0x3F, 0), f"file flags mask {mask:#x} flags {flags:#x}")
    check(os_ == 0x40004, f"file OS {os_:#x} (VOS_NT_WINDOWS32)")
    check((ftype, fsub) == (1, 0), f"file type {ftype} subtype {fsub}")
    check((date_ms, date_ls) == (0, 0), "no file date")
    by_key = {c[0]: c for c in children}
    check(sorted(by_key) == ["StringFileInfo", "VarFileInfo"], f"version children {sorted(by_key)}")
    sfi = by_key.get("StringFileInfo")
    if sfi:
        tables = sfi[3]
        check([t[0] for t in tables] == ["000004b0"], f"string tables {[t[0] for t in tables]}")
        strings = {s[0]: s[1].decode("utf-16-le").rstrip("\0") for s in tables[0][3]} if tables else {}
        want = {
            "CompanyName": "ZEV",
            "FileDescription": "Kolvastrend",
            "FileVersion": "3.0.0",
            "ProductName": "Kolvastrend",
            "ProductVersion": "3.0.0",
        }
        for k, v in want.items():
            check(strings.get(k) == v, f"{k} = {strings.get(k)!r}, want {v!r}")
        notice = strings.get("LegalCopyright", "")
        check(
            "ZEV" in notice and "Rechte" in notice and any(ch.isdigit() for ch in notice) and "\n" not in notice,
            f"LegalCopyright {notice!r}: one German line with year and holder",
        )
        check(set(strings) == set(want) | {"LegalCopyright"}, f"string keys {sorted(strings)}")
    vfi = by_key.get("VarFileInfo")
    if vfi:
        tr = [c for c in vfi[3] if c[0] == "Translation"]
        check(len(tr) == 1 and tr[0][1] == struct.pack("<HH", 0x0000, 0x04B0), "Translation 0x0000, 0x04B0")


def check_manifest(resources):
    manifests = [(n, d) for t, n, _, d in resources if t == RT_MANIFEST]
    check([n for n, _ in manifests] == [1], f"one manifest with id 1, got {[n for n, _ in manifests]}")
    if not manifests:
        return
    root = ET.fromstring(manifests[0][1])
    ns = "{urn:schemas-microsoft-com:asm.v1}"
    check(root.tag == ns + "assembly", f"manifest root {root.tag}")
    check([c.tag for c in root] == [ns + "dependency"], f"manifest holds only a dependency: {[c.tag for c in root]}")
    tags = [e.tag.removeprefix(ns) for e in root.iter()]
    check(tags == ["assembly", "dependency", "dependentAssembly", "assemblyIdentity"], f"manifest elements {tags}")
    ids = list(root.iter(ns + "assemblyIdentity"))
    check(len(ids) == 1, f"{len(ids)} assembly identities")
    if ids:
        want = {
            "type": "win32",
            "name": "Microsoft.Windows.Common-Controls",
            "version": "6.0.0.0",
            "processorArchitecture": "*",
            "publicKeyToken": "6595b64144ccf1df",
            "language": "*",
        }
        check(ids[0].attrib == want, f"common controls identity {ids[0].attrib}")
    text = manifests[0][1].decode("utf-8")
    for word in ("dpiAware", "requestedExecutionLevel", "supportedOS", "trustInfo"):
        check(word not in text, f"manifest must not declare {word}")


def main():
    src, work = (pathlib.Path(a).resolve() for a in sys.argv[1:3])
    work.mkdir(parents=True, exist_ok=True)
    res = work / "kolvastrend.res"
    # windres resolves the icon and manifest paths against the current folder.
    subprocess.run(
        ["x86_64-w64-mingw32-windres", "--preprocessor=cpp", "-i", "kolvastrend.rc", "-O", "res", "-o", str(res)],
        cwd=src / "windows",
        check=True,
    )
    resources = list(parse_res(res.read_bytes()))
    check(resources, "no resources")
    for t, n, lang, _ in resources:
        check(lang == LANG_EN_US, f"resource type {t} name {n}: language {lang:#06x}, want 0x0409")
    check_icons(resources)
    check_version(resources)
    check_manifest(resources)
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print(f"ok: {len(resources)} resources")
    return 0


if __name__ == "__main__":
    sys.exit(main())
