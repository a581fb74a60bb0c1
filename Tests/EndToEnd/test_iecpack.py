"""End-to-end: the real iecpack packs the demo application's image, and its
boot project, CRC file and request list are read with a decoder written here
from the rules of the formats (tags of varint id and length, 4-aligned tags,
service headers, CRC-32 from zlib), checked against the image's own ELF file.
An image that calls the C library is refused."""

import os
import re
import struct
import subprocess
import unittest
import zlib

from runtime import RuntimeTestCase


def varint(data, pos, end):
    value, shift = 0, 0
    while True:
        if pos >= end:
            raise ValueError("varint beyond its tag")
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, pos


class Tag:
    def __init__(self, tag_id, offset, content, children):
        self.id, self.offset, self.content, self.children = tag_id, offset, content, children

    def child(self, tag_id):
        return next(c for c in self.children if c.id == tag_id)

    def text(self):
        return self.content.split(b"\0", 1)[0].decode()

    def u32(self, at=0):
        return struct.unpack_from("<I", self.content, at)[0]

    def location(self):
        return struct.unpack_from("<HI", self.content, 0)


def tags(data, start=0, end=None):
    """The tags of data[start:end]; every tag starts and ends 4-aligned."""
    end = len(data) if end is None else end
    out, pos = [], start
    while pos < end:
        if (pos - start) % 4:
            raise ValueError("tag at %d is not 4-aligned" % pos)
        tag_id, pos = varint(data, pos, end)
        length, pos = varint(data, pos, end)
        if pos + length > end:
            raise ValueError("tag 0x%x longer than its parent" % tag_id)
        if tag_id & 0x80:
            if (pos - start) % 4:
                raise ValueError("parent tag 0x%x content not 4-aligned" % tag_id)
            out.append(Tag(tag_id, pos, None, tags(data, pos, pos + length)))
        else:
            out.append(Tag(tag_id, pos, data[pos:pos + length], []))
        pos += length
        if (pos - start) % 4:
            raise ValueError("tag 0x%x ends at %d, not 4-aligned" % (tag_id, pos))
    return out


def records(data, pos=0):
    """(service id, session id, content) of each request from pos on."""
    out = []
    while pos < len(data):
        protocol, header_size, group, service, session, size = struct.unpack_from("<HHHHII", data, pos)
        if protocol != 0xCD55 or header_size != 16 or group != 2:
            raise ValueError("bad service header at %d" % pos)
        pos += header_size + 4
        out.append((service, session, data[pos:pos + size]))
        pos += size
    return out


def elf_image(path):
    """The loaded bytes of each segment with file contents, with its relocated
    words, by link address: what the download must copy into each area."""
    data = open(path, "rb").read()
    phoff, = struct.unpack_from("<Q", data, 0x20)
    shoff, = struct.unpack_from("<Q", data, 0x28)
    phentsize, phnum, shentsize, shnum = struct.unpack_from("<HHHH", data, 0x36)
    loads = {}
    for i in range(phnum):
        p_type, _, p_offset, p_vaddr, _, p_filesz, p_memsz, _ = struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize)
        if p_type == 1 and p_filesz:
            loads[p_vaddr] = bytearray(data[p_offset:p_offset + p_filesz])
    for i in range(shnum):
        _, sh_type, _, _, sh_offset, sh_size = struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize)
        if sh_type == 4:  # RELA
            for k in range(sh_size // 24):
                r_offset, r_info, r_addend = struct.unpack_from("<QQq", data, sh_offset + k * 24)
                base = max(b for b in loads if b <= r_offset)
                struct.pack_into("<Q", loads[base], r_offset - base, r_addend)
    return {base: bytes(content) for base, content in loads.items()}


class IecpackTest(RuntimeTestCase):
    def setUp(self):
        super().setUp()
        self.out = self.path("out")

    def pack(self, image, *args):
        return subprocess.run([self.tool("IECPACK"), image, "-o", self.out, *args], capture_output=True, text=True)

    def packed(self, suffix):
        with open(os.path.join(self.out, "Demo" + suffix), "rb") as f:
            return f.read()

    def test_boot_project_replays_the_image(self):
        result = self.pack(self.artifact("IEC_DEMO_IMAGE"), "--session-id", "0x51", "--boot-index", "2")
        self.assertEqual(result.returncode, 0, result.stderr)
        app, crc_file = self.packed(".app"), self.packed(".crc")

        # The CRC file: tag 0xD31 with the CRC-32 of the boot project and the name.
        (crc_tag,) = tags(crc_file)
        self.assertEqual(crc_tag.id, 0xD31)
        self.assertEqual(crc_tag.u32(), zlib.crc32(app))
        self.assertEqual(crc_tag.content[4:].split(b"\0")[0], b"Demo")

        # The identity block, then the recorded requests to the end of the file.
        identity_tag_id, pos = varint(app, 0, len(app))
        length, pos = varint(app, pos, len(app))
        self.assertEqual(identity_tag_id, 0x81)
        (identity,) = tags(app, 0, pos + length)
        self.assertEqual([c.id for c in identity.children], [0x70, 0x71, 0x74, 0x75, 0x77, 0x76])
        self.assertEqual(identity.child(0x70).text(), "Demo")
        self.assertEqual(identity.child(0x74).u32(), 0x51)
        guids = identity.child(0x71).content
        self.assertEqual(len(guids), 32)
        requests = records(app, pos + length)
        self.assertEqual(app[pos + length:], self.packed(".requests"))

        service, session, content = requests[0]
        self.assertEqual((service, session), (3, 0))
        (create,) = tags(content)
        self.assertEqual(create.id, 0x81)
        self.assertEqual(create.child(0x10).text(), "Demo")
        self.assertEqual(create.child(0x10).offset % 4, 2)

        # The configuration places every area, below 2 GiB.
        config = self.packed(".cfg").decode()
        self.assertIn("[CmpApp]\nApplication.2=Demo\n", config)
        addresses = {int(m.group(1)): int(m.group(2), 16)
                     for m in re.finditer(r"^Demo\.Area\.(\d+)\.Address=(0x[0-9A-F]+)$", config, re.M)}
        self.assertEqual(addresses, {0: 0x40000000, 1: 0x40100000, 2: 0x40200000})

        # The downloads: header, sequence, layout, blocks and the end tag.
        segments = elf_image(self.artifact("IEC_DEMO_IMAGE"))
        downloaded = {}
        running = 0
        for sequence, (service, session, content) in enumerate(requests[1:]):
            self.assertEqual((service, session), (5, 0))
            top = tags(content)
            self.assertEqual(top[0].id, 0)
            self.assertEqual(top[0].u32(), 0x51)
            self.assertEqual(top[0].content[8:40], guids)
            self.assertEqual((top[1].id, top[1].u32()), (9, sequence))
            for tag in top[2:]:
                if tag.id == 0x82:
                    for block in tag.children:
                        area, offset = block.child(0x21).location()
                        area_bytes = downloaded.setdefault(area, bytearray())
                        self.assertEqual(offset, len(area_bytes), "blocks follow each other")
                        data = block.child(0x22)
                        area_bytes += data.content[4:4 + data.u32()]
                elif tag.id == 0x86:
                    crc = tag.child(0x72)
                    zeroed = bytearray(content)
                    zeroed[crc.offset:crc.offset + 4] = bytes(4)
                    self.assertEqual(crc.u32(), zlib.crc32(zeroed, running))
                    self.assertEqual({c.id for c in tag.children}, {0x61, 0x62, 0x63, 0x64, 0x65, 0x72})
                    for location in tag.children[:-1]:
                        self.assertEqual(location.location()[0], 1, "the entry slots are variables")
                        self.assertLess(location.location()[1], 0x10000)
                elif tag.id == 1:
                    count, = struct.unpack_from("<H", tag.content, 0)
                    self.assertEqual(count, 3)
                    self.assertEqual(tag.content[12:44], guids)
                    # Code, data, and retain data.
                    self.assertEqual(struct.unpack_from("<IHHIHHIHH", tag.content, 44),
                                     (0x10000, 0, 0x40, 0x10000, 1, 0x01, 0x1000, 2, 0x21))
            running = zlib.crc32(content, running)
        self.assertEqual(set(downloaded), {0, 1}, "retain contents are never downloaded")
        for area, area_bytes in downloaded.items():
            self.assertEqual(bytes(area_bytes), segments[addresses[area]], "area %d" % area)

    def test_image_that_calls_libc_is_refused(self):
        result = self.pack(self.artifact("IEC_CALLS_LIBC_IMAGE"))
        self.assertEqual(result.returncode, 1)
        self.assertIn("R_X86_64_GLOB_DAT against 'memcpy'", result.stderr)
        self.assertIn("IEC_EXTERNAL", result.stderr)
        self.assertFalse(os.path.exists(self.out))


if __name__ == "__main__":
    unittest.main()
