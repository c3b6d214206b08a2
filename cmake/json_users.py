#!/usr/bin/env python3
"""Prints the source files that include nlohmann/json, directly or through our headers.

The build compiles these against the precompiled header that holds nlohmann/json and every
other file against one without it (cmake/precompiled.cmake): a precompiled nlohmann/json
costs each file that includes it about two seconds at its end, whether the file uses JSON
or not. Quoted includes are looked up beside the including file and in the tree's include
folders; anything else is a system header.

    cmake/json_users.py ROOT   (prints ROOT/<path> of each .cpp under src/, menu-app/, tests/, tools/)
"""
import functools
import pathlib
import re
import sys

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"\n]+)[>"]', re.MULTILINE)
JSON_HEADER = "nlohmann/json.hpp"
MAX_FILE_BYTES = 1 << 20


def main():
    root = sys.argv[1]
    base = pathlib.Path(root)
    include_dirs = [base / "src", base / "menu-app", base / "tests", base / "tools" / "macos-standin"]

    @functools.lru_cache(maxsize=None)
    def resolve(name, including_dir):
        for folder in (pathlib.Path(including_dir), *include_dirs):
            candidate = folder / name
            if candidate.is_file():
                return candidate
        return None

    known = {}

    def includes_json(path):
        if path in known:
            return known[path]
        known[path] = False  # while it is being read: an include cycle stops here
        text = path.read_text(errors="replace")[:MAX_FILE_BYTES]
        for kind, name in INCLUDE.findall(text):
            name = name.strip()
            found = resolve(name, str(path.parent)) if kind == '"' else None
            if name == JSON_HEADER or (found and includes_json(found)):
                known[path] = True
                break
        return known[path]

    for top in ("src", "menu-app", "tests", "tools"):
        for source in sorted((base / top).rglob("*.cpp")):
            if includes_json(source):
                print(f"{root}/{source.relative_to(base).as_posix()}")


if __name__ == "__main__":
    main()
