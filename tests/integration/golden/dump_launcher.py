"""Prints what a launcher's build configuration record and, for a PE
launcher, its headers and resources hold, one fact a line, for the shipped
build's golden files beside this script:

    python3 tests/integration/golden/dump_launcher.py LAUNCHER

The record is read by its marker and its positions are followed through the
file's own tables (pefile for PE, the program headers for ELF), so the dump
says what a loader would find, whatever the packer's own reader says.  Nothing
that depends on the size of the launcher image or of the payload is printed:
no addresses, no section sizes, no compressed bytes."""
import hashlib
import struct
import sys

MARKER = b'satchel-buildcf\x01'
STRINGS = ('spec', 'company', 'product', 'version', 'file_version', 'product_version')

out = []


def emit(key, value):
    out.append('%s: %s' % (key, value))


def text(units):
    """A UTF-16 string as a Python literal, so that any control character shows."""
    return repr(units.decode('utf-16-le', 'backslashreplace'))


class Elf:
    def __init__(self, blob):
        self.blob = blob
        phoff, = struct.unpack_from('<Q', blob, 0x20)
        phentsize, phnum = struct.unpack_from('<HH', blob, 0x36)
        self.loads = []
        for i in range(phnum):
            p_type, p_flags, p_offset, p_vaddr, _, p_filesz, p_memsz, _ = struct.unpack_from(
                '<IIQQQQQQ', blob, phoff + phentsize * i)
            if p_type == 1:
                self.loads.append((p_vaddr, p_memsz, p_offset, p_filesz, p_flags))

    def segment(self, address):
        for s in self.loads:
            if s[0] <= address < s[0] + s[3]:
                return s
        raise ValueError('address 0x%x lies in no loaded segment' % address)

    def address_of(self, offset):
        for vaddr, _, p_offset, filesz, _ in self.loads:
            if p_offset <= offset < p_offset + filesz:
                return vaddr + offset - p_offset
        raise ValueError('offset 0x%x lies in no loaded segment' % offset)

    def offset_of(self, address):
        vaddr, _, p_offset, _, _ = self.segment(address)
        return p_offset + address - vaddr

    def end_of(self, address):
        vaddr, memsz, _, _, _ = self.segment(address)
        return vaddr + memsz

    def describe(self, address):
        flags = self.segment(address)[4]
        return 'a loaded segment, ' + ''.join(c for c, bit in (('r', 4), ('w', 2), ('x', 1)) if flags & bit)


class Pe:
    def __init__(self, pe):
        self.pe = pe
        self.blob = pe.__data__

    def section(self, rva):
        for s in self.pe.sections:
            if s.VirtualAddress <= rva < s.VirtualAddress + max(s.Misc_VirtualSize, s.SizeOfRawData):
                return s
        raise ValueError('address 0x%x lies in no section' % rva)

    def address_of(self, offset):
        return self.pe.get_rva_from_offset(offset)

    def offset_of(self, rva):
        return self.pe.get_offset_from_rva(rva)

    def end_of(self, rva):
        s = self.section(rva)
        return s.VirtualAddress + s.Misc_VirtualSize

    def describe(self, rva):
        s = self.section(rva)
        return 'section %s, characteristics 0x%08x' % (s.Name.rstrip(b'\0').decode(), s.Characteristics)


def string_at(image, address):
    at = image.offset_of(address)
    end = at
    while image.blob[end:end + 2] != b'\0\0':
        end += 2
    return image.blob[at:end]


def dump_record(image):
    blob = image.blob
    record = blob.find(MARKER)
    if record < 0 or blob.find(MARKER, record + 1) >= 0:
        raise ValueError('not exactly one build configuration record')
    base = image.address_of(record)
    fields = struct.unpack_from('<7qQqqqq8s', blob, record + 16)
    positions, input_length, fixed_args, fixed_env, stamp, settings, placeholder = (
        fields[:7], fields[7], fields[8], fields[9], fields[10], fields[11], fields[12])
    at = lambda position: (base + position) & 0xFFFFFFFFFFFFFFFF
    for name, position in zip(STRINGS, positions):
        emit('record.' + name, text(string_at(image, at(position))))
    emit('record.strings_lie_in', image.describe(at(positions[0])))
    for name, position in (('fixed_args', fixed_args), ('fixed_env', fixed_env)):
        if position == 0:
            emit('record.' + name, 'none')
            continue
        address = at(position)
        count, = struct.unpack_from('<H', blob, image.offset_of(address))
        address += 2
        items = []
        for _ in range(count):
            s = string_at(image, address)
            items.append(text(s))
            address += len(s) + 2
        emit('record.' + name, '%d: %s' % (count, ', '.join(items)))
    if stamp == 0:
        emit('record.stamp', 'none')
    else:
        emit('record.stamp', 'a 32-byte identity')
    if settings == 0:
        emit('record.settings', 'none')
    else:
        options, keep = struct.unpack_from('<II', blob, image.offset_of(at(settings)))
        emit('record.settings', 'options %d, keep_versions %d, a 32-byte identity' % (options, keep))
    data = at(positions[6])
    header = blob[image.offset_of(data):image.offset_of(data) + 3]
    emit('record.attached_data_header', repr(header))
    emit('record.attached_data_lies_in', image.describe(data))
    emit('record.input_length', 'to the end of its section' if data + 3 + input_length == image.end_of(data)
         else '%d, which does not reach the end of its section' % input_length)
    emit('record.placeholder', placeholder.hex())


def version_nodes(blob, at, end, depth):
    while at + 6 <= end:
        length, value_length, kind = struct.unpack_from('<HHH', blob, at)
        if length == 0:
            break
        key_end = at + 6
        while blob[key_end:key_end + 2] != b'\0\0':
            key_end += 2
        key = blob[at + 6:key_end].decode('utf-16-le')
        value_at = (key_end + 2 + 3) & ~3
        value_size = value_length * 2 if kind == 1 else value_length
        value = blob[value_at:value_at + value_size]
        shown = text(value) if kind == 1 else value.hex()
        emit('version', '%s%s length %d, %s %d: %s' % ('  ' * depth, key, length, 'text' if kind == 1 else 'binary',
                                                       value_length, shown))
        if key == 'VS_VERSION_INFO' and value_size >= 52:
            (signature, struct_version, file_ms, file_ls, product_ms, product_ls, flags_mask, flags, os_, kind_,
             subtype, date_ms, date_ls) = struct.unpack_from('<13I', value, 0)
            four = lambda ms, ls: '%d.%d.%d.%d' % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
            emit('version.fixed', 'signature 0x%08x, structure 0x%08x, file %s, product %s, flags 0x%x of 0x%x, '
                 'system 0x%x, type %d, subtype %d, date %d' % (signature, struct_version, four(file_ms, file_ls),
                                                                four(product_ms, product_ls), flags, flags_mask, os_,
                                                                kind_, subtype, (date_ms << 32) | date_ls))
        version_nodes(blob, (value_at + value_size + 3) & ~3, at + length, depth + 1)
        at = (at + length + 3) & ~3


def dump_pe(image):
    pe = image.pe
    emit('pe.machine', '0x%04x' % pe.FILE_HEADER.Machine)
    emit('pe.timestamp', pe.FILE_HEADER.TimeDateStamp)
    emit('pe.subsystem', pe.OPTIONAL_HEADER.Subsystem)
    emit('pe.dll_characteristics', '0x%04x' % pe.OPTIONAL_HEADER.DllCharacteristics)
    resources = {}
    for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for n in t.directory.entries:
            for lang in n.directory.entries:
                e = lang.data.struct
                data = pe.get_data(e.OffsetToData, e.Size)
                resources[(t.id, n.id)] = data
                emit('resource', 'type %d, id %d, language 0x%x, code page %d, %d bytes, sha256 %s' % (
                    t.id, n.id, lang.id, e.CodePage, e.Size, hashlib.sha256(data).hexdigest()))
    for (t, n), data in sorted(resources.items()):
        if t == 24:
            manifest = data.decode('utf-8')
            for line in manifest.splitlines():
                emit('manifest', '| ' + line)
            emit('manifest.ends_with_newline', manifest.endswith('\n'))
        elif t == 16:
            version_nodes(data, 0, len(data), 0)
        elif t == 14:
            reserved, kind, count = struct.unpack_from('<HHH', data, 0)
            emit('icon_group', 'reserved %d, type %d, %d images' % (reserved, kind, count))
            for i in range(count):
                w, h, colors, zero, planes, bits, size, icon_id = struct.unpack_from('<BBBBHHIH', data, 6 + 14 * i)
                emit('icon_group.image', '%dx%d, %d colours, reserved %d, %d planes, %d bits, %d bytes, id %d' % (
                    w, h, colors, zero, planes, bits, size, icon_id))


def main(path):
    blob = open(path, 'rb').read()
    if blob[:2] == b'MZ':
        import pefile
        pe = pefile.PE(data=blob)
        image = Pe(pe)
        emit('file', 'PE')
        dump_record(image)
        dump_pe(image)
    elif blob[:4] == b'\x7fELF':
        image = Elf(blob)
        emit('file', 'ELF')
        dump_record(image)
    else:
        raise ValueError('neither PE nor ELF')
    print('\n'.join(out))


if __name__ == '__main__':
    main(sys.argv[1])
