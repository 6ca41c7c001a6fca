#!/usr/bin/env python3
"""Makes the hand-made seed inputs in fuzz/corpus and the regression inputs in
tests/fixtures/fuzz_regressions from the small fixtures. Run from the
repository's top folder; the files it writes are committed, so this only needs
running again to change them.

Read inputs are index files; write inputs are
    open byte, script length n, n script bytes, index file
(see fuzz/write_path.cc for the opcodes); tool inputs are a byte that names
the reader (0 --segments texts, 1 a dump, 2 an index file for salvage) and its
input (fuzz/harness.h). With NDX set to a built ndx program, the tool seeds
include a dump of s02 and a small file of every key type that it builds."""
import os
import struct
import subprocess
import tempfile

FIX = "tests/fixtures"
NODE = 1024


def fixture(name):
    with open(os.path.join(FIX, name, "index.ndx"), "rb") as f:
        return bytearray(f.read())


def word(b, at):
    return struct.unpack_from("<i", b, at)[0]


def set_word(b, at, v):
    struct.pack_into("<i", b, at, v)


def node(n):
    return (n + 1) * NODE


def leaves(b):
    n = word(b, 12)
    while struct.unpack_from("<h", b, node(n) + 12)[0] > 0:
        n = word(b, node(n))
    out = []
    while n != -1 and len(out) < 10000:
        out.append(n)
        n = word(b, node(n) + 4)
    return out


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(bytes(data))


def script(open_byte, ops, file):
    return bytes([open_byte, len(ops)]) + bytes(ops) + bytes(file)


def main():
    s02 = fixture("s02_one_leaf")
    s03 = fixture("s03_two_level")
    read = "fuzz/corpus/read"
    wr = "fuzz/corpus/write"
    reg = "tests/fixtures/fuzz_regressions"

    # Header damage.
    b = bytearray(s02); set_word(b, 52, -2**31); write(f"{reg}/read/nodes_on_disk_most_negative", b)
    b = bytearray(s03); set_word(b, 28, -2**31); write(f"{reg}/read/height_most_negative", b)
    b = bytearray(s02); set_word(b, 0, 0); write(f"{read}/change_counter_zero", b)
    b = bytearray(s02); b[1010:1012] = b"\xbd\x33"; write(f"{read}/update_mark_set", b)
    b = bytearray(s02); b[1020:1022] = b"\xbd\x33"; write(f"{read}/reopen_mark_set", b)
    b = bytearray(s02); set_word(b, 52, 2**31 - 1); write(f"{read}/nodes_on_disk_huge", b)
    b = bytearray(s02); b[192 + 3] = 8; write(f"{read}/index3_compound", b)
    b = bytearray(s03[: 9 * NODE + 300]); write(f"{read}/cut_short", b)

    # Leaf chains in a circle, both ways, and a root that is its own child.
    chain = leaves(s03)
    b = bytearray(s03); set_word(b, node(chain[-1]) + 4, chain[0]); write(f"{read}/leaf_chain_next_circle", b)
    b = bytearray(s03); set_word(b, node(chain[0]) + 8, chain[-1]); write(f"{read}/leaf_chain_prev_circle", b)
    b = bytearray(s03); set_word(b, node(chain[2]) + 4, chain[2]); write(f"{read}/leaf_next_is_itself", b)
    root = word(s03, 12)
    b = bytearray(s03); set_word(b, node(root), root); write(f"{read}/root_is_own_child", b)

    # Scripts. Opcodes: 0 add, 6 lock, 7 unlock, 12 first, 13 last, 15 prev,
    # 16 find, 17 delete current, 19 reopen, 20 fault, 21 walk.
    # The lock of an entry of index 20, then a walk of index 20 back.
    lock20 = [16, 0, 2, ord("k"), ord("1"), 9,    # find "k1" in index 1 (locator 1)
              6, 0,                               # lock it: one entry in index 20
              12, 19, 6, 19, 7, 19,               # first(20), lock(20), unlock(20)
              21, 19, 0]                          # walk index 20 back
    adds = [0, 0, 2, ord("k"), ord("1"), 9, 0, 0, 0, 2, ord("k"), ord("2"), 10, 3]
    write(f"{reg}/write/lock_index_20_walk", script(0, adds + lock20, s02))
    write(f"{wr}/adds_and_locks_shared", script(0, adds + lock20, s02))
    write(f"{wr}/adds_and_locks_exclusive", script(1, adds + lock20, s03))
    write(f"{wr}/long_records", script(2 | (3 << 2), [0, 2, 0x90, 9, 200, 0, 2, 0x90, 10, 255,
                                                        21, 2, 1, 13, 2, 17, 2], s03))
    write(f"{wr}/faults", script(0, [20, 0, 3, 0, 0, 4, 1, 2, 3, 9, 100, 20, 2, 2, 21, 0, 1,
                                     20, 3, 1, 0, 1, 1, ord("z"), 12, 40], s03))
    write(f"{wr}/trees", script(1, [9, 2, 5, 0, 2, 3, 1, 2, 3, 9, 0, 10, 5, 11, 4, 7, 0, 3, 0,
                                    19, 0, 21, 3, 1], s02))
    write(f"{wr}/circle", script(0, [0, 0, 1, ord("a"), 9, 1, 21, 0, 1, 21, 0, 0],
                                 open(f"{read}/leaf_chain_next_circle", "rb").read()))
    tool_seeds()


# A dump of every key type the loader reads: integers at the ends of their
# range, reals (an infinity as hex), six-byte and counted keys as hex, text
# with escapes, a compound index with its segment list in the head.
TYPED_DUMP = "\n".join([
    '{"format":"ndx-dump","version":1,"byte_order":"little","serial":7,"user_value":-3,'
    '"user_area":"aGVsbG8=","key_types":[5,3,0,6,7,9,2,8,1,10,16,0,0,0,0,0,0,0,0,2],'
    '"trees":[0,0,0,1,1,2,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"segments":{"8":"0,5d"},'
    '"indexes":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19]}',
    '{"index":1,"key":-5,"locator":1,"data":"AQI="}',
    '{"index":1,"key":1000000,"locator":2,"data":""}',
    '{"index":2,"key":-32768,"locator":3,"data":"AA=="}',
    '{"index":3,"key":"caf\u00e9\\\\x01\\\\\\\\","locator":4,"data":"YWJj"}',
    '{"index":4,"key":1.5,"locator":5,"data":""}',
    '{"index":4,"key":"0000807f","locator":6,"data":""}',
    '{"index":5,"key":-0.0,"locator":7,"data":""}',
    '{"index":6,"key":"010203040506","locator":8,"data":""}',
    '{"index":7,"key":"00ff","locator":9,"data":""}',
    '{"index":8,"key":["ab",7],"locator":10,"data":""}',
    '{"index":8,"key":"6100ffffffff","locator":11,"data":""}',
    '{"index":9,"key":"Mixed Case","locator":12,"data":""}',
    '{"index":10,"key":12,"locator":13,"data":""}',
    '{"index":11,"key":"deadbeef","locator":14,"data":""}',
]) + "\n"


def tool_seeds():
    tool = "fuzz/corpus/tool"
    s02 = fixture("s02_one_leaf")
    s03 = fixture("s03_two_level")

    # --segments texts, behind byte 0: accepted ones, and ones to refuse.
    write(f"{tool}/segments_lists", b"\x00" + b"15=2,5d,0\n3=0,5D\n8=7,9,10d\n1=16,17,18,19,20")
    write(f"{tool}/segments_refused", b"\x00" + b"x=1\n15=8\n16=0\n3=\n3=5,\n4=0,12\n99999999999=1")

    # Dumps, behind byte 1.
    write(f"{tool}/dump_typed", b"\x01" + TYPED_DUMP.encode())
    head, *lines = TYPED_DUMP.split("\n")
    write(f"{tool}/dump_duplicate_record", b"\x01" + "\n".join([head, lines[0], lines[0]]).encode())
    write(f"{tool}/dump_head_only_big", b"\x01" + head.replace('"little"', '"big"').encode())

    # Regressions. Two records of an integer index: the second add's check of
    # the key order walked to the last record and leaked the walk's leaf set.
    reg = "tests/fixtures/fuzz_regressions/tool"
    write(f"{reg}/load_integer_index_key_order_check", b"\x01" + "\n".join([head, lines[0], lines[1]]).encode())
    # Head fields of another JSON type: reading them threw out of the loader.
    write(f"{reg}/load_head_byte_order_number", b'\x01{"format":"ndx-dump","version":1,"byte_order":0}')
    write(f"{reg}/load_head_version_text", b'\x01{"format":"ndx-dump","version":"1"}\n')
    write(f"{reg}/load_head_format_number", b'\x01{"format":5}')
    # A record lock in a dump went into the new file, with 4 bytes of data.
    write(f"{reg}/load_record_lock", b"\x01" + "\n".join([
        head, '{"index":20,"key":"0102","locator":1,"data":"AQIDBA=="}']).encode())

    # Damaged files, behind byte 2: the header block gone (byte order by the
    # leaves), a leaf's entry count beyond its entries, a file cut inside a block.
    b = bytearray(s02); b[0:1024] = bytes(1024); write(f"{tool}/salvage_no_header", b"\x02" + b)
    b = bytearray(s02); b[node(0) + 14] = 0x8f; write(f"{tool}/salvage_entry_count", b"\x02" + b)
    write(f"{tool}/salvage_cut_short", b"\x02" + s03[: 6 * NODE + 500])

    ndx = os.environ.get("NDX")
    if not ndx:
        return
    write(f"{tool}/dump_s02", b"\x01" + subprocess.run(
        [ndx, "dump", os.path.join(FIX, "s02_one_leaf", "index.ndx")], check=True, capture_output=True).stdout)
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "typed.jsonl"), "w") as f:
            f.write(TYPED_DUMP)
        subprocess.run([ndx, "load", os.path.join(d, "typed.jsonl"), os.path.join(d, "typed.ndx")], check=True)
        with open(os.path.join(d, "typed.ndx"), "rb") as f:
            typed = f.read()
    write(f"{tool}/salvage_typed", b"\x02" + typed)


if __name__ == "__main__":
    main()
