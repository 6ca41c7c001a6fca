"""The Python module against the installed library."""
import json
import math
import os
import shutil
import struct

import pytest

import ndx

PAIR = [ndx.STRING, ndx.descending(ndx.INT32)]


# ---- keys of every type, in and out, and their order -------------------------

KEY_ROWS = [
    # (type, keys in ascending order, a key of the wrong kind)
    (ndx.STRING, ["", "A", "a", "ab", "b", "é"], 5),
    (ndx.STRING_NOCASE, ["a", "AB", "b"], 5),
    (ndx.COUNTED, [b"", b"\0", b"\0\0", b"a", b"\xff"], 5),
    (ndx.COUNTED_16, [b"a", b"b"], 1.5),
    (ndx.INT16, [-32768 + 16384, -1, 0, 1, 16383], "1"),
    (ndx.INT32, [-(2 ** 30), -1, 0, 7, 2 ** 30 - 1], "1"),
    (ndx.FLOAT, [-1.5, 0.0, 0.25, 3.0], "x"),
    (ndx.DOUBLE, [-1e300, 0.0, 1e-300, math.pi], "x"),
    (ndx.BYTES6, [b"\0" * 6, b"\0\0\0\0\0\x01", b"\x01" + b"\0" * 5, b"\xff" * 6], 2.5),
]


@pytest.mark.parametrize("key_type,keys,wrong", KEY_ROWS, ids=lambda v: str(v)[:12])
def test_keys_come_back_typed_and_in_order(path, key_type, keys, wrong):
    with ndx.create(path, indexes={1: key_type}) as f:
        for i, k in enumerate(reversed(keys)):
            f.add(1, k, i, f"d{k}")
        with pytest.raises(TypeError):
            f.add(1, wrong, 1)
    with ndx.open(path, access="r", indexes={1: key_type}) as f:
        got = [r.key for r in f.index(1)]
        if key_type == ndx.STRING_NOCASE:
            assert [g.lower() for g in got] == [k.lower() for k in keys]
        else:
            assert got == keys
        assert [r.key for r in f.index(1).reversed()] == got[::-1]
        for k in keys:
            assert f.get(1, k, keys[::-1].index(k)) == f"d{k}".encode()


def test_six_byte_keys_take_an_int_as_a_big_endian_number(path):
    with ndx.create(path, indexes={1: ndx.BYTES6}) as f:
        f.add(1, 0x010203040506, 1)
        assert f.find(1, b"\x01\x02\x03\x04\x05\x06", 1).hit == ndx.Hit.EXACT


@pytest.mark.parametrize("key_type,value,exc", [
    (ndx.INT16, 32768, OverflowError), (ndx.INT16, -32769, OverflowError),
    (ndx.INT32, 2 ** 31, OverflowError), (ndx.BYTES6, 1 << 48, OverflowError),
    (ndx.BYTES6, b"12345", ValueError), (ndx.STRING, "a\0b", ValueError),
    (ndx.STRING, "x" * 242, ValueError), (ndx.COUNTED, b"x" * 256, ValueError),
])
def test_keys_out_of_range_are_refused_before_the_engine(path, key_type, value, exc):
    with ndx.create(path, indexes={1: key_type}) as f:
        with pytest.raises(exc):
            f.add(1, value, 0)
        assert list(f.index(1)) == []


def test_integer_keys_order_by_their_wrapping_difference(path):
    # Keys more than 2**31 - 1 apart compare the other way round: an index
    # keeps its integer keys within that range of each other.
    with ndx.create(path, indexes={1: ndx.INT32}) as f:
        for k in (-(2 ** 30), 2 ** 30 + 1):
            f.add(1, k, 0)
        assert [r.key for r in f.index(1)] == [2 ** 30 + 1, -(2 ** 30)]


@pytest.mark.parametrize("value", [math.inf, -math.inf, math.nan])
def test_real_keys_must_be_finite(path, value):
    # A real key compares by the sign of the difference: an infinity or a NaN
    # would never equal itself.
    with ndx.create(path, indexes={1: ndx.DOUBLE}) as f:
        with pytest.raises(ValueError):
            f.add(1, value, 0)


def test_the_longest_text_key_goes_in(path):
    with ndx.create(path, indexes={1: ndx.STRING}) as f:
        f.add(1, "x" * 241, 1, b"d")
        assert f.get(1, "x" * 241, 1) == b"d"


def test_compound_keys_are_tuples_with_descending_segments(path):
    with ndx.create(path, indexes={7: PAIR}) as f:
        for k in [("a", 1), ("b", 2), ("a", 3), ("b", 1)]:
            f.add(7, k, 0)
    with ndx.open(path, indexes={7: PAIR}) as f:
        assert [r.key for r in f.index(7)] == [("a", 3), ("a", 1), ("b", 2), ("b", 1)]
        assert [r.key for r in f.index(7).from_key(("b", 2))] == [("b", 2), ("b", 1)]
        assert [r.key for r in f.index(7).from_key(("a", 2))] == [("a", 1), ("b", 2), ("b", 1)]
    with ndx.open(path) as f:  # the file holds the type, not the segment list
        assert f.key_type(7) == ndx.COMPOUND
        with pytest.raises(ValueError):
            f.find(7, ("a", 1))
        with pytest.raises(ValueError):
            list(f.index(7))


# ---- iteration, search, changes ------------------------------------------------

@pytest.fixture
def filled(path):
    with ndx.create(path, indexes={1: ndx.STRING, 2: ndx.INT32}) as f:
        for i in range(300):
            f.add(1, f"k{i:03}", i % 3, bytes([i % 256]) * (i * 7))
        f.add(2, 5, 1, b"five")
    return path


TYPES = {1: ndx.STRING, 2: ndx.INT32}


def test_iteration_both_ways_and_from_a_key(filled):
    with ndx.open(filled, indexes=TYPES) as f:
        keys = [(r.key, r.locator) for r in f.index(1)]
        assert keys == [(f"k{i:03}", i % 3) for i in range(300)]
        assert [(r.key, r.locator) for r in reversed(f.index(1))] == keys[::-1]
        assert [r.key for r in f.index(1).from_key("k1")][:2] == ["k100", "k101"]
        assert [r.key for r in f.index(1).from_key("k100", 1).reversed()][:2] == ["k100", "k099"]
        assert [r.key for r in f.index(1).from_key("k0995").reversed()][:1] == ["k099"]
        assert list(f.index(1).from_key("zzz")) == []
        # Data of many fragments comes back whole.
        assert [len(r.data) for r in f.index(1)][299] == 299 * 7


def test_near_hits_are_return_values_and_the_end_is_not_found(filled):
    with ndx.open(filled, indexes=TYPES) as f:
        assert f.find(1, "k005", 2).hit == ndx.Hit.EXACT
        hit = f.find(1, "k005", 0)
        assert (hit.key, hit.locator, hit.hit) == ("k005", 2, ndx.Hit.SAME_KEY)
        assert f.find(1, "k005", 3).hit == ndx.Hit.GREATER_KEY
        assert f.find(1, "k0055").key == "k006"
        with pytest.raises(ndx.NotFound) as e:
            f.find(1, "zzz")
        assert e.value.status == ndx_status("NOT_FOUND") and isinstance(e.value, KeyError)
        assert f.get(1, "zzz") is None and f.get(1, "k005", 2) == bytes([5]) * 35


def ndx_status(name):
    return {"NOT_FOUND": -1, "READ_ONLY": -33, "LOCKED_BY_OTHER": -104, "LOCKED_BY_ME": -105,
            "FILE_EXISTS": -29}[name]


def test_add_update_write_delete(path):
    with ndx.create(path, indexes={1: ndx.STRING}, mode="S") as f:
        f.add(1, "a", 1, b"one")
        for locator, unique in ((1, False), (2, True)):
            with pytest.raises(ndx.DuplicateKeyError) as e:
                f.add(1, "a", locator, b"again", unique=unique)
            assert not isinstance(e.value, ndx.NotFound) and e.value.status == -1
        f.update(1, "a", 1, "uno")
        with pytest.raises(ndx.NotFound):
            f.update(1, "b", 1, b"x")
        f.write(1, "b", 1, b"x" * 5000)
        f.write(1, "b", 1, b"y")
        assert [(r.key, r.data) for r in f.index(1)] == [("a", b"uno"), ("b", b"y")]
        f.delete(1, "a", 1)
        with pytest.raises(ndx.NotFound):
            f.delete(1, "a", 1)
        with pytest.raises(ValueError):  # longer than 128 fragments hold
            f.add(1, "c", 1, b"z" * 31000)
    assert ndx.check(path).ok


def test_current_record_steps_and_rewrite_under_a_lock(filled):
    with ndx.open(filled, indexes=TYPES) as f:
        ix = f.index(1)
        assert ix.first().key == "k000" and ix.next().key == "k001" and ix.prev().key == "k000"
        assert ix.last().key == "k299" and ix.current().key == "k299"
        with f.lock(1, "k010", 1) as locked:
            locked.rewrite(b"changed")
        assert f.get(1, "k010", 1) == b"changed"
        with pytest.raises(ndx.NotFound):
            with f.lock(1, "k010", 2):
                pass
    assert ndx.check(filled).ok


def test_header_values(path):
    with ndx.create(path) as f:
        assert [f.next_serial() for _ in range(3)] == [1, 2, 3]
        f.user_value = -7
        f.user_area = b"hello"
        f.write_mode = ndx.WRITE_LAZY
        assert f.write_mode == ndx.WRITE_LAZY
        with pytest.raises(ValueError):
            f.user_area = b"x" * 101
    with ndx.open(path) as f:
        assert (f.user_value, f.user_area, f.next_serial()) == (-7, b"hello", 4)


# ---- statuses as exceptions ------------------------------------------------------

def test_statuses_are_exceptions_with_code_and_text(path, fixtures):
    with pytest.raises(FileNotFoundError):
        ndx.open(path)
    ndx.create(path).close()
    with pytest.raises(ndx.ExistsError) as e:
        ndx.create(path)
    assert e.value.status == -29 and e.value.text == ndx.status_text(-29)
    with ndx.open(path, access="r") as f:
        with pytest.raises(ndx.ReadOnlyError):
            f.add(1, "a", 1)
        with pytest.raises(ndx.BadArgumentError):
            f.index(21)
    with open(path, "r+b") as raw:
        raw.write(b"\0" * 16)
    with pytest.raises(ndx.DamagedFileError):
        ndx.open(path)
    for name in ("s02_one_leaf", "s05_three_level_big_endian"):
        assert ndx.check(fixtures / name / "index.ndx").ok


def test_a_closed_file_refuses_calls(path):
    f = ndx.create(path)
    f.close()
    f.close()
    with pytest.raises(ndx.Error) as e:
        f.index(1)
    assert e.value.status == -3


def test_a_record_locked_by_another_program_raises_locked_error(filled):
    r, w = os.pipe()
    r2, w2 = os.pipe()
    pid = os.fork()
    if pid == 0:  # the other program: its own handle, holds the lock until told
        try:
            with ndx.open(filled, indexes=TYPES) as f, f.lock(1, "k010", 1):
                os.write(w, b"L")
                os.read(r2, 1)
            os._exit(0)
        except BaseException:
            os._exit(1)
    try:
        assert os.read(r, 1) == b"L"
        with ndx.open(filled, indexes=TYPES) as f:
            with pytest.raises(ndx.LockedError) as e:
                f.update(1, "k010", 1, b"mine")
            assert e.value.status == ndx_status("LOCKED_BY_OTHER")
            os.write(w2, b"go")
            assert os.waitpid(pid, 0)[1] == 0
            f.update(1, "k010", 1, b"mine")
            assert f.get(1, "k010", 1) == b"mine"
    finally:
        for fd in (r, w, r2, w2):
            os.close(fd)


def test_a_hold_keeps_another_program_out_until_it_ends(filled):
    r, w = os.pipe()
    with ndx.open(filled, indexes=TYPES) as f:
        with f.hold():
            pid = os.fork()
            if pid == 0:  # the other program: its change waits for the hold
                try:
                    with ndx.open(filled, indexes=TYPES) as g:
                        g.add(1, "k999", 1, b"late")
                    os.write(w, b"D")
                    os._exit(0)
                except BaseException:
                    os._exit(1)
            assert f.get(1, "k010", 1) is not None
            assert os.waitpid(pid, os.WNOHANG) == (0, 0)
            with pytest.raises(ndx.Error) as e:
                with f.hold():
                    pass
            assert e.value.status == ndx_status("LOCKED_BY_ME")
        assert os.read(r, 1) == b"D"
        assert os.waitpid(pid, 0)[1] == 0
        assert f.get(1, "k999", 1) == b"late"
    os.close(r)
    os.close(w)


def test_a_file_is_not_used_in_the_child_of_a_fork(filled):
    f = ndx.open(filled, indexes=TYPES)
    pid = os.fork()
    if pid == 0:
        try:
            f.find(1, "k001")
            code = 1
        except ndx.Error:
            code = 0
        f.close()  # leaves the parent's file and locks alone
        os._exit(code)
    assert os.waitpid(pid, 0)[1] == 0
    assert f.find(1, "k001", 1).hit == ndx.Hit.EXACT  # the parent's locks and slot are intact
    f.close()
    assert ndx.check(filled).ok


def test_check_names_the_broken_invariants(filled, tmp_path):
    damaged = str(tmp_path / "damaged.ndx")
    shutil.copy(filled, damaged)
    with open(damaged, "r+b") as raw:
        raw.seek(1024 + 14)  # entry_count of node 0
        raw.write(b"\x77\x00")
    result = ndx.check(damaged)
    assert not result.ok and all(isinstance(n, int) and text for n, text in result.problems)
    good = ndx.check(filled)
    assert good.ok and good.records == 301
    assert not ndx.check(str(tmp_path / "missing.ndx")).ok


def test_the_fixtures_read_as_their_dumps(fixtures, tmp_path):
    for name in ("s03_two_level", "s05_three_level_big_endian", "s06_long_records"):
        dump = [json.loads(line) for line in open(fixtures / name / "dump.jsonl")]
        copy = tmp_path / f"{name}.ndx"  # opening writes the header: a copy
        shutil.copy(fixtures / name / "index.ndx", copy)
        with ndx.open(copy, access="r") as f:
            got = []
            for n in sorted({d["index"] for d in dump}):
                got += [(n, r.key, r.locator, r.data.hex()) for r in f.index(n)]
        want = [(d["index"], bytes.fromhex(d["key_hex"])[:-1].decode(), d["locator"], d["data_hex"])
                for d in dump]
        assert got == want
