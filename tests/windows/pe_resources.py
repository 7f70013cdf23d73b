#!/usr/bin/env python3
"""Reads the resources of a built xsndconv.exe back and checks what they say.

A small reader of the PE format, enough for this: the machine type, the time stamp and the
characteristics of the file header, the resource tree, the application manifest (type 24, id 1),
the icon group (type 14, id 1) with its icons (type 3) and the version resource (type 16).
Checked against the project's version in CMakeLists.txt:
  - the header: no time stamp (0, so that two builds give the same bytes), large-address aware
    (a 32-bit process then gets 4 GiB of address space on 64-bit Windows instead of 2);
  - the manifest: the UTF-8 active code page, long paths, asInvoker, Windows 7 to 11;
  - the icon: 16, 32, 48 and 256 pixels with 32-bit colour, each image whole and of its size;
  - the version resource: product name, file description, version and copyright.

    pe_resources.py EXE --machine x86_64|i686
Exit status 0 when everything is there and right; otherwise each fault is named. A file found
right is then patched one field at a time (the time stamp, the large-address flag, asInvoker, the
file description), and each copy must give exactly the finding for its field: a check that no
longer looks cannot pass unnoticed. The comparison that judges the copies is itself tried first on
findings made up for it, so that it cannot be weakened unnoticed either.
"""
import argparse
import os
import re
import struct
import sys
import xml.etree.ElementTree as ElementTree

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

MACHINES = {"x86_64": 0x8664, "i686": 0x014C}
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020
ICON_SIZES = [16, 32, 48, 256]
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
CREATEPROCESS_MANIFEST_RESOURCE_ID = 1
VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD

ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
WINDOWS_SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
WINDOWS_SETTINGS_2019 = "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}


def project_version():
    """The one version number of the project, from CMakeLists.txt's project(... VERSION x.y.z)."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\(\s*xsndconv\s+VERSION\s+(\d+)\.(\d+)\.(\d+)", f.read())
    if not found:
        raise ValueError("CMakeLists.txt names no project(xsndconv VERSION x.y.z)")
    return tuple(int(part) for part in found.groups())


class PeFile:
    """The parts of a PE image that the checks need."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an executable: no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, self.time_stamp, _, _, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        directories = optional + {0x10B: 96, 0x20B: 112}[magic]
        self.resource_rva, self.resource_size = struct.unpack_from("<II", data, directories + 2 * 8)
        self.sections = []
        for i in range(sections):
            entry = optional + optional_size + 40 * i
            virtual_size, rva, raw_size, raw_offset = struct.unpack_from("<IIII", data, entry + 8)
            self.sections.append((rva, max(virtual_size, raw_size), raw_offset))

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"address {rva:#x} lies in no section")

    def resources(self):
        """{(type, id): [data of each language]} for resources with numeric type and id."""
        found = {}
        if self.resource_rva == 0 or not any(s <= self.resource_rva < s + n for s, n, _ in self.sections):
            return found  # none, or only a stale directory entry left by a tool that removed them
        base = self.offset(self.resource_rva)

        def entries(directory):
            named, numbered = struct.unpack_from("<HH", self.data, base + directory + 12)
            for i in range(named + numbered):
                name, target = struct.unpack_from("<II", self.data, base + directory + 16 + 8 * i)
                yield name, target

        for type_id, type_dir in entries(0):
            for name_id, name_dir in entries(type_dir & 0x7FFFFFFF):
                for _, leaf in entries(name_dir & 0x7FFFFFFF):
                    rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    found.setdefault((type_id, name_id), []).append(self.data[self.offset(rva):self.offset(rva) + size])
        return found


def version_blocks(data, offset=0):
    """One VS_VERSIONINFO-style block: (key, value bytes, is text, children), and its end."""
    length, value_length, is_text = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    key_end = offset + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[offset + 6:key_end].decode("utf-16-le")
    position = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if is_text else value_length
    value = data[position:position + value_size]
    position = (position + value_size + 3) & ~3
    children = []
    while position < end:
        child, child_end = version_blocks(data, position)
        children.append(child)
        position = (child_end + 3) & ~3
    return (key, value, bool(is_text), children), end


def version_strings(block):
    """Every string value of the StringFileInfo tables, as {name: text}."""
    strings = {}
    key, value, is_text, children = block
    if is_text and not children:
        strings[key] = value.decode("utf-16-le").rstrip("\0")
    for child in children:
        strings.update(version_strings(child))
    return strings


def icon_image_faults(image, size):
    """What is wrong with one icon image of the given size: a PNG file or a 32-bit bitmap whose
    header counts the mask's rows in its height."""
    if image.startswith(PNG_SIGNATURE):
        length, kind, width, height, depth, colour_type = struct.unpack_from(">I4sIIBB", image, 8)
        if kind != b"IHDR" or (width, height, depth, colour_type) != (size, size, 8, 6):
            return [f"the {size}-pixel icon is a PNG of {width}x{height}, depth {depth}, colour type {colour_type};"
                    f" expected {size}x{size} RGBA with 8 bits"]
        return []
    if len(image) < 40:
        return [f"the {size}-pixel icon is cut short ({len(image)} bytes)"]
    header_size, width, height, _, bits = struct.unpack_from("<IiiHH", image)
    if (header_size, width, height, bits) != (40, size, 2 * size, 32):
        return [f"the {size}-pixel icon is a bitmap of {width}x{height // 2} with {bits} bits; expected {size}x{size} with 32"]
    colours = image[40:40 + 4 * size * size]
    mask = image[40 + len(colours):]
    if len(colours) != 4 * size * size or len(mask) != (size + 31) // 32 * 4 * size:
        return [f"the {size}-pixel icon's bitmap is cut short"]
    alpha = set(colours[3::4])
    if 0 not in alpha or 255 not in alpha:
        return [f"the {size}-pixel icon is not a picture on a clear ground (alpha values {sorted(alpha)[:8]}...)"]
    return []


def icon_faults(resources):
    """What is wrong with the program's icon: one group naming an image of each size."""
    groups = resources.get((RT_GROUP_ICON, 1))
    if not groups or len(groups) != 1:
        return ["no single icon group (resource type 14, id 1)"]
    group = groups[0]
    reserved, kind, count = struct.unpack_from("<HHH", group)
    if (reserved, kind) != (0, 1) or len(group) != 6 + 14 * count:
        return ["the icon group's header is not that of an icon"]
    faults, sizes = [], []
    for i in range(count):
        width, height, _, _, _, bits, length, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        size = width or 256
        sizes.append(size)
        if height != width or bits != 32:
            faults.append(f"icon {icon_id}: {width or 256}x{height or 256} with {bits} bits; expected square with 32")
        images = resources.get((RT_ICON, icon_id))
        if not images or len(images) != 1 or len(images[0]) != length:
            faults.append(f"icon {icon_id} of the group is missing or not of its {length} bytes")
        else:
            faults += icon_image_faults(images[0], size)
    if sorted(sizes) != ICON_SIZES:
        faults.append(f"icon sizes {sorted(sizes)}, expected {ICON_SIZES}")
    return faults


def check(path, machine):
    """The faults found in the executable at `path`, as sentences; empty when all is right."""
    with open(path, "rb") as f:
        return check_data(f.read(), machine)


def check_data(data, machine):
    """The faults found in the bytes of an executable."""
    faults = []
    image = PeFile(data)
    if image.machine != MACHINES[machine]:
        faults.append(f"machine type {image.machine:#x}, expected {MACHINES[machine]:#x} ({machine})")
    if image.time_stamp != 0:
        faults.append(f"time stamp {image.time_stamp:#x}: the linker recorded when it ran, so no two builds are the same")
    if not image.characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE:
        faults.append(f"not large-address aware (characteristics {image.characteristics:#x}): the process gets"
                      " only 2 GiB of address space")
    resources = image.resources()
    faults += icon_faults(resources)
    version = project_version()
    dotted = ".".join(str(part) for part in version)

    manifests = resources.get((RT_MANIFEST, CREATEPROCESS_MANIFEST_RESOURCE_ID))
    if not manifests or len(manifests) != 1:
        faults.append("no single application manifest (resource type 24, id 1)")
    else:
        root = ElementTree.fromstring(manifests[0])
        levels = [e.get("level") for e in root.iter(ASM_V3 + "requestedExecutionLevel")]
        if levels != ["asInvoker"]:
            faults.append(f"requestedExecutionLevel {levels}, expected asInvoker")
        code_pages = [e.text for e in root.iter(WINDOWS_SETTINGS_2019 + "activeCodePage")]
        if code_pages != ["UTF-8"]:
            faults.append(f"activeCodePage {code_pages}, expected UTF-8")
        long_paths = [e.text for e in root.iter(WINDOWS_SETTINGS_2016 + "longPathAware")]
        if long_paths != ["true"]:
            faults.append(f"longPathAware {long_paths}, expected true")
        systems = sorted(e.get("Id") for e in root.iter(COMPATIBILITY + "supportedOS"))
        if systems != sorted(SUPPORTED_OS):
            faults.append(f"supportedOS {systems}, expected {sorted(SUPPORTED_OS)} (Windows 7 to 11)")

    infos = resources.get((RT_VERSION, 1))
    if not infos or len(infos) != 1:
        faults.append("no single version resource (resource type 16, id 1)")
    else:
        block, _ = version_blocks(infos[0])
        key, fixed, _, _ = block
        if key != "VS_VERSION_INFO" or len(fixed) != 52 or struct.unpack_from("<I", fixed)[0] != VS_FIXEDFILEINFO_SIGNATURE:
            faults.append("the version resource has no VS_FIXEDFILEINFO")
        else:
            file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", fixed, 8)
            want = ((version[0] << 16) | version[1], version[2] << 16)
            if (file_ms, file_ls) != want or (product_ms, product_ls) != want:
                faults.append(f"numeric versions {file_ms:#x}.{file_ls:#x} / {product_ms:#x}.{product_ls:#x},"
                              f" expected {dotted}.0")
        strings = version_strings(block)
        expected = {"ProductName": "xsndconv", "FileVersion": dotted, "ProductVersion": dotted,
                    "OriginalFilename": "xsndconv.exe"}
        for name, text in expected.items():
            if strings.get(name) != text:
                faults.append(f"version string {name} is {strings.get(name)!r}, expected {text!r}")
        if "sound" not in strings.get("FileDescription", ""):
            faults.append(f"FileDescription {strings.get('FileDescription')!r} does not say what the file is")
        if not strings.get("LegalCopyright", "").startswith("Copyright"):
            faults.append(f"LegalCopyright {strings.get('LegalCopyright')!r}")
    return faults


def patched(data, old, new, start=0, end=None):
    """`data` with the one occurrence of `old` in data[start:end] replaced by `new` (as long)."""
    assert len(old) == len(new)
    end = len(data) if end is None else end
    at = data.find(old, start, end)
    if at < 0 or data.find(old, at + 1, end) >= 0:
        raise ValueError(f"{old!r} is not found exactly once where it is patched")
    return data[:at] + new + data[at + len(old):]


def without_large_address_flag(data):
    """`data`, a PE image, with the large-address flag of its file header cleared."""
    characteristics = struct.unpack_from("<I", data, 0x3C)[0] + 4 + 18  # in the file header
    copy = bytearray(data)
    struct.pack_into("<H", copy, characteristics,
                     struct.unpack_from("<H", data, characteristics)[0] & ~IMAGE_FILE_LARGE_ADDRESS_AWARE)
    return bytes(copy)


def row_faults(rows, findings):
    """For each row (what, copy, expected): `findings(copy)` must be exactly one finding, the one
    that starts with `expected`. Returns a sentence for each row where it is otherwise."""
    faults = []
    for what, copy, expected in rows:
        found = findings(copy)
        if len(found) != 1 or not found[0].startswith(expected):
            faults.append(f"self-test, {what}: found {found}, expected exactly the finding {expected!r}")
    return faults


def comparison_faults():
    """The self-test's comparison tried on findings made up for it: it must refuse no finding at
    all, the expected finding beside another, and another finding alone, and accept the expected
    one alone. So a comparison weakened to "any finding", or skipped when nothing is found, is
    caught before it judges the patched copies."""
    expected = "time stamp "
    controls = [
        ("no finding", [], True),
        ("a second finding beside the expected one", [expected + "0x1", "not large-address aware"], True),
        ("another finding alone", ["not large-address aware"], True),
        ("exactly the expected finding", [expected + "0x1"], False),
    ]
    faults = []
    for what, found, refused in controls:
        if bool(row_faults([(what, found, expected)], lambda copy: copy)) != refused:
            faults.append(f"self-test: its comparison {'accepts' if refused else 'refuses'} {what}")
    return faults


def self_test_faults(data, machine):
    """Patches a right executable one field at a time; each copy must give exactly the finding for
    that field. Returns what went otherwise, as sentences, after those of the comparison itself."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    time_stamp = pe + 4 + 4  # in the file header: machine, sections, time stamp, ...
    stamped = bytearray(data)
    struct.pack_into("<I", stamped, time_stamp, 0x5F5E1000)
    described = data.find("FileDescription".encode("utf-16-le"))
    rows = [
        ("a link time stamp", bytes(stamped), "time stamp "),
        ("the large-address flag cleared", without_large_address_flag(data), "not large-address aware"),
        ("the elevation asked for", patched(data, b'level="asInvoker"', b'level="asInvokeX"'),
         "requestedExecutionLevel"),
        ("a file description that does not say what it is",
         patched(data, "sound".encode("utf-16-le"), "noise".encode("utf-16-le"), described, described + 400),
         "FileDescription"),
    ]
    return comparison_faults() + row_faults(rows, lambda copy: check_data(copy, machine))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("--machine", choices=sorted(MACHINES), required=True)
    options = parser.parse_args()
    faults = check(options.exe, options.machine)
    if not faults:
        with open(options.exe, "rb") as f:
            faults = self_test_faults(f.read(), options.machine)
    for fault in faults:
        print(f"{options.exe}: {fault}")
    if not faults:
        print(f"{options.exe}: {options.machine}, large-address aware, no time stamp; manifest, icon and version"
              f" {'.'.join(map(str, project_version()))} as they should be; each check finds its field patched")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
