"""Reads an executable's version resource with the standard library only."""
import struct
import sys

RT_VERSION = 16


def _resource_section(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    nsections, = struct.unpack_from("<H", data, pe + 6)
    opt_size, = struct.unpack_from("<H", data, pe + 20)
    opt = pe + 24
    magic, = struct.unpack_from("<H", data, opt)
    dirs = opt + (112 if magic == 0x20B else 96)  # PE32+ or PE32
    rva, size = struct.unpack_from("<II", data, dirs + 2 * 8)  # entry 2: resources
    sections = opt + opt_size
    for i in range(nsections):
        s = sections + 40 * i
        vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", data, s + 8)
        if vaddr <= rva < vaddr + max(vsize, rawsize):
            return rva, vaddr, rawptr
    raise ValueError("no resource section")


def _version_bytes(data):
    root_rva, vaddr, rawptr = _resource_section(data)
    root = rawptr + (root_rva - vaddr)

    def entries(off):
        named, ids = struct.unpack_from("<HH", data, off + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, off + 16 + 8 * i)
            yield name, target

    def first_leaf(target):
        while target & 0x80000000:
            target = next(entries(root + (target & 0x7FFFFFFF)))[1]
        rva, size = struct.unpack_from("<II", data, root + target)
        return data[rawptr + rva - vaddr:rawptr + rva - vaddr + size]

    for name, target in entries(root):
        if name == RT_VERSION:
            return first_leaf(target)
    raise ValueError("no version resource")


def _node(buf, off):
    """One VS_VERSIONINFO-style node: (key, value bytes, children, end)."""
    length, value_len, kind = struct.unpack_from("<HHH", buf, off)
    end = off + length
    key_end = off + 6
    while buf[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = buf[off + 6:key_end].decode("utf-16-le")
    pos = (key_end + 2 + 3) & ~3
    # Text values count UTF-16 units, binary ones bytes.
    value_size = value_len * 2 if kind == 1 else value_len
    value = buf[pos:pos + value_size]
    pos = (pos + value_size + 3) & ~3
    children = []
    while pos < end:
        child = _node(buf, pos)
        children.append(child)
        pos = (child[3] + 3) & ~3
    return key, value, children, end


def read_version(path):
    """{"FileVersion (fixed)": "a.b.c.d", "<table>/<name>": text, ...}."""
    with open(path, "rb") as f:
        buf = _version_bytes(f.read())
    key, fixed, children, _ = _node(buf, 0)
    assert key == "VS_VERSION_INFO"
    out = {}
    sig, _, fms, fls, pms, pls = struct.unpack_from("<6I", fixed)
    assert sig == 0xFEEF04BD
    out["fixed FileVersion"] = f"{fms >> 16}.{fms & 0xFFFF}.{fls >> 16}.{fls & 0xFFFF}"
    out["fixed ProductVersion"] = f"{pms >> 16}.{pms & 0xFFFF}.{pls >> 16}.{pls & 0xFFFF}"
    for key, _, tables, _ in children:
        if key != "StringFileInfo":
            continue
        for table, _, strings, _ in tables:
            for name, value, _, _ in strings:
                out[f"{table}/{name}"] = value.decode("utf-16-le").rstrip("\0")
    return out


if __name__ == "__main__":
    for k, v in read_version(sys.argv[1]).items():
        print(f"{k} = {v}")
