#!/usr/bin/env python3
"""Writes the seed corpora of descriptor_fuzz and zipcheck_fuzz.

    python3 fuzz/common/update/make_corpus.py

corpus/descriptor: a byte that picks the reader (see descriptor_fuzz.cpp),
then descriptors and metadescriptors as tests/common/update writes them:
generated (unsigned) ones, documents the target signs itself, and files
with signature documents of a key no build has, in the layouts the
verification tests try.

corpus/zipcheck: zips as tests/common/update/zip_builder.h builds them,
hostile ones included (links, "../" names, special entries, enciphered
entries, damaged streams, recorded sizes beyond the target's free space),
each with a comment, if need be, that lets the target extract it.

The files are rewritten whole; nothing here is random.
"""
import base64
import hashlib
import os
import shutil
import struct
import zipfile
import io
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# descriptor_fuzz modes
PACKAGE, GENERATED, OFFER, PACKAGE_SIGNED_HERE, OFFER_SIGNED_HERE = range(5)


def sha(data):
    return hashlib.sha256(data).hexdigest().encode()


def quoted(value):
    return b'"' + value.replace(b'\\', b'\\\\').replace(b'"', b'\\"') + b'"'


def descriptor_document(engine_id=b"testengine_1_linux", content_type=b"engine", update_method=b"archive",
                        archive=(b"package.zip", b"0" * 64, b"https://updates.invalid/package.zip", 0),
                        files=((b"engine.bin", b"a" * 64, b"https://u.invalid/1", 10, b""),), extra=b"",
                        db_api=1, version=b"1.0.0"):
    """As test::DescriptorText::document() writes it."""
    name, hash_, url, size = archive
    d = b"archive:\n"
    d += b"  hash: " + quoted(hash_) + b"\n"
    d += b"  name: " + quoted(name) + b"\n"
    d += b"  size: " + str(size).encode() + b"\n"
    d += b"  url: " + quoted(url) + b"\n"
    d += b"content_type: " + quoted(content_type) + b"\n"
    d += b"update_method: " + quoted(update_method) + b"\n"
    d += b"db_api: " + str(db_api).encode() + b"\n"
    d += b"package_version: " + quoted(version) + b"\n"
    d += b"engine:\n"
    d += b"  name: " + quoted(b"Test engine") + b"\n"
    d += b"  id: " + quoted(engine_id) + b"\n"
    d += b"  type: " + quoted(b"scanner") + b"\n"
    d += extra
    d += b"files: []\n" if not files else b"files:\n"
    for fname, fhash, furl, fsize, flags in files:
        d += b"  - hash: " + quoted(fhash) + b"\n"
        d += b"    name: " + quoted(fname) + b"\n"
        d += b"    size: " + str(fsize).encode() + b"\n"
        if furl:
            d += b"    url: " + quoted(furl) + b"\n"
        if flags:
            d += b"    flags: " + quoted(flags) + b"\n"
    return d


def framed(document):
    return b"---\n" + document + b"...\n"


# The generated descriptor of a yara database package, as
# src/core/update/yarapackagegenerator.cpp writes it.
YARA = (b"---\narchive:\n  hash:\n  name:\n  url:\n  size: 312\ncontent_type: database\nupdate_method: file\n"
        b"db_api: 1\nengine:\n  id: yara_5_linux\n  name: Yara\n  type: yara\nfiles:\n"
        b"  -\n    size: 26\n    hash: " + sha(b"rule a { condition: true }")
        + b"\n    name: rules/a.yar\n    url: \"\"\n"
        b"  -\n    size: 0\n    hash: link\n    name: \"b c.yar\"\n    url: \"\"\n"
        b"package_version: 1765660000000\n...\n")

# A signature of no build's key: the right length for RSA-3072.
FOREIGN_SIGNATURE = hashlib.sha512(b"no build signs with this").hexdigest().encode() * 6

OFFER_HEADER = b"serial: 7\nexpires: 2031-05-06T07:08:09Z\n"
OFFER_FULL = (OFFER_HEADER + b"comment: an unknown top-level key\npackages:\n"
              b"  - engine_id: scanner_1_linux\n    engine_version: \"1.2\"\n"
              b"    engine_descriptor_url: engines/scanner_1_linux/packagedescriptor.yml\n"
              b"    database_version: 2026121201\n    engine_descriptor_hash: " + b"a" * 64 + b"\n"
              b"    database_descriptor_url: https://updates.invalid/db/packagedescriptor.yml\n"
              b"    database_descriptor_hash: " + b"b" * 64 + b"\n"
              b"    mirrors: [one, two]\n    notes: {kind: unknown}\n"
              b"  - engine_id: other_2_linux\n    engine_version: ~\n    engine_descriptor_url:\n"
              b"    database_version: null\n    database_descriptor_url: \"null\"\n")


def descriptor_seeds():
    default = descriptor_document()
    every = descriptor_document(
        content_type=b"database", db_api=7, version=b"2024.1",
        archive=(b"db.zip", b"c" * 64, b"https://u.invalid/db.zip", 5000000000),
        extra=b"database_dir: rules\nignore-eicar-test: yes\nyvcom-only-engine: yes\n",
        files=((b"b.dat", b"link", b"", 3, b"exec"), (b"a.dat", b"d" * 64, b"https://u.invalid/a", 4, b"")))
    file_package = descriptor_document(
        update_method=b"file",
        files=((b"engine.bin", b"A" * 64, b"https://u.invalid/1", 10, b""),
               (b"l", b"link", b"https://u.invalid/l", 0, b"")))
    nulls = framed(default).replace(b"archive:\n", b"archive:\n  hash:\n  name: ~\n  url: null\n  size: 0\nold:\n", 1)
    doubled = descriptor_document(engine_id=b"scanner__12__windows")
    bad_id = descriptor_document(engine_id=b"scanner_1a_linux")
    bad_name = descriptor_document(archive=(b"..\\a.zip", b"0" * 64, b"u", 0))
    bad_hash = descriptor_document(update_method=b"file",
                                   files=((b"x", b"../../etc/passwd", b"https://u.invalid/x", 1, b""),))

    body = framed(default)
    sig = b"---\nsignature: " + FOREIGN_SIGNATURE + b"\n"
    seeds = {
        # Generated packages: read without a signature, straight into YAML.
        "generated_default": (GENERATED, body),
        "generated_every_field": (GENERATED, framed(every)),
        "generated_file_package": (GENERATED, framed(file_package)),
        "generated_null_archive": (GENERATED, nulls),
        "generated_yara": (GENERATED, YARA),
        "generated_doubled_underscores": (GENERATED, framed(doubled)),
        "generated_bad_engine_id": (GENERATED, framed(bad_id)),
        "generated_bad_archive_name": (GENERATED, framed(bad_name)),
        "generated_file_hash_a_path": (GENERATED, framed(bad_hash)),
        "generated_document_a_list": (GENERATED, b"---\n- a\n...\n"),
        "generated_nesting": (GENERATED, b"---\n" + b"[" * 300 + b"\n...\n"),
        "generated_flags_a_map": (GENERATED, body.replace(b"    size: 10\n", b"    size: 10\n    flags: {a: 1}\n")),
        "generated_anchors": (GENERATED, b"---\nx: &a [1, 2]\ny: *a\nz: !!binary aGk=\n? [k]\n: v\n...\n"),
        # Signed by the target with the build's key.
        "signed_default": (PACKAGE_SIGNED_HERE, body),
        "signed_every_field": (PACKAGE_SIGNED_HERE, framed(every)),
        "signed_file_package": (PACKAGE_SIGNED_HERE, framed(file_package)),
        "signed_yara": (PACKAGE_SIGNED_HERE, YARA),
        "signed_unframed": (PACKAGE_SIGNED_HERE, default),
        "signed_bad_engine_id": (PACKAGE_SIGNED_HERE, framed(bad_id)),
        "signed_two_ends": (PACKAGE_SIGNED_HERE, b"---\na: 1\n...\nb: 2\n...\n"),
        # Signature documents of a foreign key, in the layouts the
        # verification tests try.
        "foreign_as_signed": (PACKAGE, body + sig),
        "foreign_comment_before": (PACKAGE, b"# copied from the mirror\n\n" + body + sig),
        "foreign_directive_before": (PACKAGE, b"%YAML 1.2\n" + body + sig),
        "foreign_text_before": (PACKAGE, b"note\n" + body + sig),
        "foreign_empty_signature": (PACKAGE, body + b"---\nsignature: \"\"\n"),
        "foreign_no_end_line": (PACKAGE, body[:-4] + sig),
        "foreign_other_key_name": (PACKAGE, body + b"---\nsig: " + FOREIGN_SIGNATURE + b"\n"),
        "foreign_signature_a_list": (PACKAGE, body + b"---\nsignature: [" + FOREIGN_SIGNATURE + b"]\n"),
        "foreign_quoted_with_comments": (PACKAGE, body + b"\n# mirrored\n--- # signature\n\nsignature: \""
                                         + FOREIGN_SIGNATURE + b"\"  # hex\n...\n\n \n"),
        "foreign_quote_then_text": (PACKAGE, body + b"---\nsignature: '" + FOREIGN_SIGNATURE + b"' x\n"),
        "foreign_document_after": (PACKAGE, body + sig + b"---\nextra: 1\n"),
        "foreign_text_after_end": (PACKAGE, body + sig + b"...\n# trailing\n"),
        "foreign_signature_line_missing": (PACKAGE, body + b"---\n# signed elsewhere\n"),
        "foreign_crlf": (PACKAGE, (body + sig).replace(b"\n", b"\r\n")),
        # Offers.
        "offer_signed_full": (OFFER_SIGNED_HERE, framed(OFFER_FULL)),
        "offer_signed_empty": (OFFER_SIGNED_HERE, framed(OFFER_HEADER + b"packages: []\n")),
        "offer_signed_offset_expiry": (OFFER_SIGNED_HERE, framed(
            b"serial: 0\nexpires: 2031-05-06T01:08:09.250999-06:00\npackages: []\n")),
        "offer_signed_quoted_expiry": (OFFER_SIGNED_HERE, framed(
            b"serial: 999999999999999999\nexpires: \"2031-05-06t07:08:09.25z\"\npackages: []\n")),
        "offer_signed_root_a_sequence": (OFFER_SIGNED_HERE, framed(b"- packages: []\n")),
        "offer_signed_packages_a_map": (OFFER_SIGNED_HERE, framed(
            OFFER_HEADER + b"packages:\n  engine_id: scanner_1_linux\n")),
        "offer_signed_entry_null": (OFFER_SIGNED_HERE, framed(OFFER_HEADER + b"packages:\n  -\n")),
        "offer_signed_engine_id_a_map": (OFFER_SIGNED_HERE, framed(
            OFFER_HEADER + b"packages:\n  - engine_id: {id: x}\n")),
        "offer_signed_bad_expiry": (OFFER_SIGNED_HERE, framed(
            b"serial: 1\nexpires: 2031-02-30T25:00:00+24:00\npackages: []\n")),
        "offer_foreign": (OFFER, framed(OFFER_FULL) + sig),
        "offer_foreign_no_signature_document": (OFFER, framed(OFFER_HEADER + b"packages: []\n")),
    }
    return seeds


def put16(v):
    return struct.pack("<H", v)


def put32(v):
    return struct.pack("<I", v)


def raw_deflate(data):
    c = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


class Entry:
    def __init__(self, name, data=b"", mode=0o100644, deflate=False, flags=0, crc=None, recorded=None,
                 stored=None, made_by=(3 << 8) | 20, external=None, zip64_size=None):
        self.name, self.data, self.mode, self.deflate, self.flags = name, data, mode, deflate, flags
        self.crc, self.recorded, self.stored, self.made_by = crc, recorded, stored, made_by
        self.external, self.zip64_size = external, zip64_size


def build_zip(entries, comment=b""):
    """As test::ZipBuilder::build() writes it, with a zip64 size and other
    external attributes besides."""
    out = b""
    directory = b""
    for e in entries:
        stored = e.stored if e.stored is not None else (raw_deflate(e.data) if e.deflate else e.data)
        crc = e.crc if e.crc is not None else zlib.crc32(e.data) & 0xFFFFFFFF
        size = e.recorded if e.recorded is not None else len(e.data)
        method = 8 if e.deflate else 0
        offset = len(out)
        extra = b""
        if e.zip64_size is not None:
            size = 0xFFFFFFFF
            extra = put16(1) + put16(8) + struct.pack("<Q", e.zip64_size)
        out += put32(0x04034b50) + put16(20) + put16(e.flags) + put16(method) + put16(0) + put16(0x21)
        out += put32(crc) + put32(len(stored)) + put32(size) + put16(len(e.name)) + put16(len(extra))
        out += e.name + extra + stored
        external = e.external if e.external is not None else e.mode << 16
        directory += put32(0x02014b50) + put16(e.made_by) + put16(20) + put16(e.flags) + put16(method)
        directory += put16(0) + put16(0x21) + put32(crc) + put32(len(stored)) + put32(size)
        directory += put16(len(e.name)) + put16(len(extra)) + put16(0) + put16(0) + put16(0)
        directory += put32(external) + put32(offset) + e.name + extra
    directory_offset = len(out)
    out += directory
    out += put32(0x06054b50) + put16(0) + put16(0) + put16(len(entries)) + put16(len(entries))
    out += put32(len(directory)) + put32(directory_offset) + put16(len(comment)) + comment
    return out


def fnv1a(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def extracting(entries):
    """The zip with the shortest comment that puts it among the inputs
    zipcheck_fuzz lets the extracter write (FNV-1a, low two bits zero)."""
    for n in range(1000):
        data = build_zip(entries, comment=str(n).encode() if n else b"")
        if fnv1a(data) & 3 == 0:
            return data
    raise RuntimeError("no comment found")


def damaged_directory_zip():
    """Two entries; the directory's last one claims a 64 KiB extra field."""
    data = bytearray(build_zip([Entry(b"1f2e", b"first"), Entry(b"empty")]))
    end = data.rfind(b"PK\x05\x06")
    size, offset = struct.unpack_from("<II", data, end + 12)
    last = data.rfind(b"PK\x01\x02", offset, offset + size)
    struct.pack_into("<H", data, last + 30, 0xFFFF)
    return bytes(data)


def zip64_record(entries, directory_size, directory_offset):
    return (put32(0x06064b50) + struct.pack("<Q", 44) + put16(45) + put16(45) + put32(0) + put32(0)
            + struct.pack("<QQQQ", entries, entries, directory_size, directory_offset))


def zip64_locator(record_disk, record_offset, disks):
    return put32(0x07064b50) + put32(record_disk) + struct.pack("<Q", record_offset) + put32(disks)


def behind_zip64_records(zip_data, record_disk, record_at_start):
    """zip_data with zip64 records naming an empty directory, laid out so
    that the zip library ignores them and walks the plain directory: the
    locator names disk record_disk as the record's, or the record stands at
    offset 0. The plain end record's size takes in what is put before it."""
    end = zip_data.rfind(b"PK\x05\x06")
    body, end_record = zip_data[:end], bytearray(zip_data[end:])
    size, offset = struct.unpack_from("<II", end_record, 12)
    if record_at_start:
        record = zip64_record(0, 0, 0)
        body = record + body
        between = zip64_locator(record_disk, 0, 1)
        offset += len(record)
    else:
        between = zip64_record(0, 0, len(body)) + zip64_locator(record_disk, len(body), 1)
    struct.pack_into("<II", end_record, 12, size + len(between), offset)
    return body + between + bytes(end_record)


def zip_seeds():
    text = b"some text\n" * 50
    pattern = bytes(((i * 31 + 1) ^ (i >> 11)) & 0xFF for i in range(3000))
    damaged = bytearray(raw_deflate(text))
    for i in range(len(damaged) // 2, min(len(damaged), len(damaged) // 2 + 16)):
        damaged[i] = 0xFF

    python_zip = None
    for n in range(1000):
        with io.BytesIO() as buffer:
            with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr(zipfile.ZipInfo("1f2e", (2024, 1, 1, 0, 0, 0)), b"first")
                z.writestr(zipfile.ZipInfo("empty", (2024, 1, 1, 0, 0, 0)), b"")
                z.comment = str(n).encode() if n else b""
            python_zip = buffer.getvalue()
        if fnv1a(python_zip) & 3 == 0:
            break

    return {
        # The two entries the target's package descriptor lists.
        "valid_two_entries": extracting([Entry(b"1f2e", b"first"), Entry(b"empty")]),
        "valid_deflated": extracting([Entry(b"1f2e", b"first", deflate=True), Entry(b"empty"),
                                     Entry(b"large", pattern, deflate=True)]),
        "valid_by_zipfile": python_zip,
        "valid_permissions": extracting([Entry(b"exec", b"x", mode=0o100755), Entry(b"setuid", b"x", mode=0o104777),
                                        Entry(b"none", b"x", mode=0)]),
        "empty": build_zip([]),
        "empty_with_comment": build_zip([], comment=b"note"),
        "not_a_zip": b"not a zip at all",
        # Found by the target: a directory entry claiming a 64 KiB extra
        # field in a 198-byte file.
        "extra_field_past_the_end": base64.b64decode(
            "UEsDBBQAAAAAAAAAIVhX7nGSBQAAAAUAAAAEAAAAMWYyZWZpcnN0UEsDBBQAAAAAAAAAIVgAAAAAAAAAAAAAAAAFAAAAZW1wdHlQ"
            "SwECFAMUAAAAAAAAACFYV+5xkgUAAAAFAAAABAAA//9+/cYA/zMAAACkgQAAAABzaG9LAQIUAwAAABQAAAD3IVgAAAAAAAAAAAAA"
            "AAAFAAAABQAAAHNob3J0K87PTVUobXB0eVBLBQYAAAAAAgACAGUAAABKAAAAAQAy"),
        # Found by the target: the last end record cut short inside its
        # directory size.
        "end_record_cut_short": base64.b64decode(
            "UEsFBgAAAAAAAAAAAAD/////nJz/AAAAAGVmaXJzdFBLAwRUAAAAAAAAACEAAAAAAAAAAAAAAAAABQAAAGVtcHR5UEsBAhQDFA"
            "AAAAAAAAAhAFfucZIFAAAABQAAAAQAAAAAAAAAAAAAAKSBAAAAADFmMmVQSwECFAMUAAAAAAAAACEAAAAAAAAAAAAAAAAABP//"
            "//////cAAAAApIEnAAAAZW1wdHlQSwUGAAAAAAIAAgBlAA=="),
        # The zip library ignores zip64 records whose locator names another
        # disk as the record's, or whose record stands at offset 0, and walks
        # the damaged plain directory.
        "zip64_locator_naming_disk_1": behind_zip64_records(damaged_directory_zip(), 1, False),
        "zip64_record_at_offset_0": behind_zip64_records(damaged_directory_zip(), 0, True),
        "parent_folder": extracting([Entry(b"ok", b"x"), Entry(b"../escaped.txt", b"evil")]),
        "dots_inside_a_name": extracting([Entry(b"a/../../outside.txt", b"evil")]),
        "absolute": extracting([Entry(b"/tmp/outside.txt", b"evil")]),
        "backslash": extracting([Entry(b"..\\outside.txt", b"evil")]),
        "nul": extracting([Entry(b"ok\0/../../outside.txt", b"evil")]),
        "link": extracting([Entry(b"link", b"/etc", mode=0o120777)]),
        "link_then_through": extracting([Entry(b"l", b"..", mode=0o120777), Entry(b"l/x", b"evil")]),
        "folder_by_mode": extracting([Entry(b"folder", mode=0o40755)]),
        "folder_by_name": extracting([Entry(b"folder/")]),
        "folder_by_dos_attribute": extracting([Entry(b"folder", made_by=20, external=0x10)]),
        "fifo": extracting([Entry(b"fifo", mode=0o10644)]),
        "device": extracting([Entry(b"device", mode=0o20644)]),
        "enciphered": extracting([Entry(b"secret", b"data", flags=1)]),
        "the_descriptor": extracting([Entry(b"packagedescriptor.yml", b"evil")]),
        "the_archive_itself": extracting([Entry(b"package.zip", b"evil")]),
        "duplicate_name": extracting([Entry(b"twice", b"first"), Entry(b"twice", b"second")]),
        "name_with_a_folder_part": extracting([Entry(b"sub/file", b"x")]),
        "wrong_checksum": extracting([Entry(b"crc", text, crc=1234)]),
        "stream_shorter_than_recorded": extracting([Entry(b"short", text, deflate=True, recorded=len(text) + 1)]),
        "damaged_stream": extracting([Entry(b"damaged", text, deflate=True, stored=bytes(damaged))]),
        # Recorded sizes against the target's 1 MiB of free space.
        "recorded_4gib": extracting([Entry(b"big", b"x", recorded=0xFFFFFFFF)]),
        "recorded_total_beyond_free_space": extracting([Entry(b"a", b"x", recorded=600 * 1024),
                                                       Entry(b"b", b"x", recorded=600 * 1024)]),
        "zip64_size_beyond_everything": extracting([Entry(b"a", b"x", zip64_size=(1 << 64) - 1),
                                                   Entry(b"b", b"x", zip64_size=1 << 63)]),
        "zeros_deflated_to_nearly_free_space": extracting([Entry(b"zeros", bytes(1000 * 1024), deflate=True)]),
    }


def write_corpus(name, seeds):
    folder = os.path.join(HERE, "corpus", name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for seed, data in sorted(seeds.items()):
        with open(os.path.join(folder, seed), "wb") as f:
            f.write(data)


def main():
    write_corpus("descriptor", {k: bytes([mode]) + doc for k, (mode, doc) in descriptor_seeds().items()})
    write_corpus("zipcheck", zip_seeds())


if __name__ == "__main__":
    main()
