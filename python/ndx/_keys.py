"""Keys of each type: from Python values to their stored form and back.

Stored forms (integers and reals in the machine's byte order):
  STRING, STRING_NOCASE   the text (UTF-8 for str) and a zero byte    str out
  COUNTED, COUNTED_16..20 a length byte n, then n bytes               bytes out
  INT16, INT16_B, INT16_C a 16-bit integer                            int out
  INT32                   a 32-bit integer                            int out
  FLOAT, DOUBLE           IEEE single / double                        float out
  BYTES6                  six bytes, compared unsigned (an int in is  bytes out
                          stored as a 48-bit big-endian number)
  COMPOUND                a length byte n, then the segment values    tuple out
"""
import math
import struct

STRING, STRING_NOCASE, COUNTED, INT16, INT16_B, INT32, FLOAT, DOUBLE, COMPOUND, BYTES6, INT16_C = range(11)
COUNTED_16, COUNTED_17, COUNTED_18, COUNTED_19, COUNTED_20 = range(16, 21)
SEGMENT_END = 31

_TEXT = (STRING, STRING_NOCASE)
_COUNTED = (COUNTED, COUNTED_16, COUNTED_17, COUNTED_18, COUNTED_19, COUNTED_20)
_FIXED = {INT16: struct.Struct("=h"), INT16_B: struct.Struct("=h"), INT16_C: struct.Struct("=h"),
          INT32: struct.Struct("=i"), FLOAT: struct.Struct("=f"), DOUBLE: struct.Struct("=d")}
MAX_KEY = 242


def _as_bytes(value, what):
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"{what} key must be str or bytes, not {type(value).__name__}")


def encode_simple(key_type, value):
    """The stored form of one value of a non-compound key type."""
    if key_type in _TEXT:
        b = _as_bytes(value, "a text")
        if b"\0" in b:
            raise ValueError("a text key cannot hold a zero byte")
        return b + b"\0"
    if key_type in _COUNTED:
        b = _as_bytes(value, "a counted")
        if len(b) > 255:
            raise ValueError("a counted key holds at most 255 bytes")
        return bytes([len(b)]) + b
    fixed = _FIXED.get(key_type)
    if fixed is not None:
        if key_type in (FLOAT, DOUBLE):
            if not isinstance(value, (int, float)):
                raise TypeError(f"a real key must be a number, not {type(value).__name__}")
            if not math.isfinite(value):
                # Reals compare by the sign of their difference: an infinity
                # or a NaN would never equal itself.
                raise ValueError("a real key must be finite")
            return fixed.pack(float(value))
        if not isinstance(value, int) or isinstance(value, bool):
            raise TypeError(f"an integer key must be an int, not {type(value).__name__}")
        try:
            return fixed.pack(value)
        except struct.error:
            bits = 16 if fixed.size == 2 else 32
            raise OverflowError(f"{value} does not fit a {bits}-bit integer key") from None
    if key_type == BYTES6:
        if isinstance(value, int) and not isinstance(value, bool):
            if not 0 <= value < 1 << 48:
                raise OverflowError(f"{value} does not fit a six-byte key")
            return value.to_bytes(6, "big")
        b = _as_bytes(value, "a six-byte")
        if len(b) != 6:
            raise ValueError("a six-byte key is six bytes long")
        return b
    raise ValueError(f"key type {key_type} is not a key type")


def length_simple(key_type, raw, at, limit):
    """Length of the stored value of key_type at raw[at:limit], or None."""
    if key_type in _TEXT:
        end = raw.find(b"\0", at, limit)
        return None if end < 0 else end + 1 - at
    if key_type in _COUNTED:
        return None if at >= limit or at + 1 + raw[at] > limit else 1 + raw[at]
    fixed = _FIXED.get(key_type)
    size = fixed.size if fixed is not None else (6 if key_type == BYTES6 else None)
    return None if size is None or at + size > limit else size


def decode_simple(key_type, raw, at, length):
    b = raw[at:at + length]
    if key_type in _TEXT:
        return b[:-1].decode("utf-8", "surrogateescape")
    if key_type in _COUNTED:
        return b[1:]
    fixed = _FIXED.get(key_type)
    if fixed is not None:
        return fixed.unpack(b)[0]
    return b


def encode(key_type, segments, value):
    """The stored form of a key of key_type; segments: the compound's list of
    (type, descending). A compound key may give fewer values than segments."""
    if key_type != COMPOUND:
        b = encode_simple(key_type, value)
    else:
        if segments is None:
            raise ValueError("a compound index needs its segment list (indexes= at open)")
        if not isinstance(value, tuple):
            value = (value,)
        if len(value) > len(segments):
            raise ValueError(f"the compound key has {len(segments)} segments, {len(value)} values given")
        body = b"".join(encode_simple(t, v) for (t, _), v in zip(segments, value))
        if len(body) > 255:
            raise ValueError("a compound key holds at most 255 bytes")
        b = bytes([len(body)]) + body
    if len(b) > MAX_KEY + 1:
        raise ValueError(f"the key is {len(b)} bytes long; the longest key is {MAX_KEY} bytes")
    return b


def decode(key_type, segments, raw):
    """The value of the stored key at the start of raw (bytes)."""
    if key_type != COMPOUND:
        n = length_simple(key_type, raw, 0, len(raw))
        return decode_simple(key_type, raw, 0, n if n is not None else len(raw))
    if segments is None:
        raise ValueError("a compound index needs its segment list (indexes= at open)")
    end = 1 + raw[0]
    at, out = 1, []
    for t, _ in segments or ():
        if at >= end:
            break
        n = length_simple(t, raw, at, end)
        if n is None:
            break
        out.append(decode_simple(t, raw, at, n))
        at += n
    return tuple(out)
