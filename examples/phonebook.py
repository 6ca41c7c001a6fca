"""phonebook.py - the phone book of phonebook.c, from Python.

Usage: python3 phonebook.py <new file>   (a file that exists is left alone)
"""
import sys

import ndx

TOWN_AGE = [ndx.STRING, ndx.descending(ndx.INT32)]
INDEXES = {1: ndx.STRING, 2: ndx.INT32, 3: TOWN_AGE}
PEOPLE = [("Ada", 5551234, "Ulm", 36), ("Bert", 5550001, "Bonn", 52),
          ("Cleo", 5559876, "Ulm", 41), ("Dora", 5554321, "Bonn", 29)]


def main(path):
    try:
        f = ndx.create(path, indexes=INDEXES)
    except FileExistsError:
        print(f"phonebook.py: {path} exists; give the name of a new file", file=sys.stderr)
        return 1
    with f:
        for locator, (name, number, town, age) in enumerate(PEOPLE, 1):
            f.add(1, name, locator, number.to_bytes(4, "little"))
            f.add(2, number, locator, name)
            f.add(3, (town, age), locator, name)

    with ndx.open(path, mode="S", indexes=INDEXES) as f:
        print("by name:")
        for name, _, data in f.index(1):
            print(f"  {name:5} {int.from_bytes(data, 'little')}")
        print("by town, oldest first:")
        for (town, age), _, name in f.index(3):
            print(f"  {town:5} {name.decode():5} {age}")
        print("numbers, highest first:", [n for n, _, _ in f.index(2).reversed()])
        hit = f.find(1, "C")
        print(f"first name from C: {hit.key} ({hit.hit.name})")
        with f.lock(1, "Ada", 1) as names:  # a shared file: lock, then change
            names.rewrite((5550000).to_bytes(4, "little"))
        try:
            f.delete(1, "Zeno", 9)
        except ndx.NotFound as e:
            print("delete Zeno:", e.text)
    result = ndx.check(path, indexes=INDEXES)
    print("check:", "consistent" if result.ok else result.problems, f"({result.records} records)")
    return 0 if result.ok else 1


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: python3 phonebook.py <new file>", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
