#!/usr/bin/python3
"""Copies named regular files out of a (gzipped) npm tarball into a folder,
keeping their paths below it.

Usage: extract_members.py TARBALL DEST MEMBER...

The tarball is refused whole when any of its entries has an absolute path
or a ".." component, and a requested member is refused when it is missing,
appears more than once, or is anything but a regular file (a link, a
device, a folder): nothing it names can land outside DEST.  The files are
written by this script (no tar extraction), each created anew.
Exit status 0 on success, 1 on a refusal (the message names the entry),
2 for bad arguments."""
import os
import sys
import tarfile


def unsafe(name):
    parts = name.replace("\\", "/").split("/")
    return name.startswith("/") or ".." in parts


def extract(tarball, dest, members):
    with tarfile.open(tarball, "r:*") as tar:
        entries = tar.getmembers()
        for e in entries:
            if unsafe(e.name) or (e.islnk() or e.issym()) and unsafe(e.linkname):
                raise ValueError(f"{os.path.basename(tarball)}: entry '{e.name}' has an unsafe path")
        by_name = {}
        for e in entries:
            by_name.setdefault(e.name, []).append(e)
        for m in members:
            if unsafe(m):
                raise ValueError(f"member '{m}' has an unsafe path")
            found = by_name.get(m, [])
            if not found:
                raise ValueError(f"{os.path.basename(tarball)}: no entry '{m}'")
            if len(found) > 1:
                raise ValueError(f"{os.path.basename(tarball)}: entry '{m}' appears {len(found)} times")
            e = found[0]
            if not e.isreg():
                raise ValueError(f"{os.path.basename(tarball)}: entry '{m}' is not a regular file")
            out = os.path.join(dest, m)
            os.makedirs(os.path.dirname(out), exist_ok=True)
            src = tar.extractfile(e)
            with open(out, "xb") as f:
                while True:
                    chunk = src.read(1 << 20)
                    if not chunk:
                        break
                    f.write(chunk)


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        extract(argv[1], argv[2], argv[3:])
    except (ValueError, OSError, tarfile.TarError) as e:
        print(f"extract_members: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
