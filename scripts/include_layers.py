#!/usr/bin/env python3
"""Lists the include edges between the sub-folders of one package and the cycles among them.

usage: scripts/include_layers.py <package> [-v]     e.g. scripts/include_layers.py supervisor
A package is a folder of src/, or a folder named by its path from the top of the tree whose
files are included by its last name: scripts/include_layers.py menu-app/core reads
"core/<sub-folder>/..." includes.
Exits 1 when the sub-folders include each other in a circle. -v names every include."""
import collections
import os
import re
import sys


def edges_of(root, package):
    # A header at the package's top is "(top)", so an include of the assembly from below counts.
    include = re.compile(r'#include\s+"' + re.escape(package) + r'/(?:([^/"]+)/)?([^/"]+)"')
    edges = collections.defaultdict(lambda: collections.defaultdict(set))
    for folder, _, files in os.walk(root):
        relative = os.path.relpath(folder, root)
        sub = '(top)' if relative == '.' else relative.split(os.sep)[0]
        for name in files:
            if not name.endswith(('.h', '.cpp')):
                continue
            with open(os.path.join(folder, name), encoding='utf-8', errors='replace') as f:
                for line in f:
                    found = include.search(line)
                    if not found:
                        continue
                    target = found.group(1) or '(top)'
                    if target != sub:
                        shown = f"{found.group(1)}/{found.group(2)}" if found.group(1) else found.group(2)
                        edges[sub][target].add(f"{name} -> {shown}")
    return edges


def cycles(graph):
    """The strongly connected groups of more than one sub-folder (Tarjan)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return groups


def main():
    args = [a for a in sys.argv[1:] if a != '-v']
    if len(args) != 1:
        sys.exit(__doc__)
    package = args[0].rstrip('/')
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
    if '/' in package:
        root, prefix = os.path.join(top, package), os.path.basename(package)
    else:
        root, prefix = os.path.join(top, 'src', package), package
    edges = edges_of(root, prefix)
    for a in sorted(edges):
        for b in sorted(edges[a]):
            print(f"{a} -> {b}  ({len(edges[a][b])})")
            if '-v' in sys.argv:
                for e in sorted(edges[a][b]):
                    print("     ", e)
    groups = cycles({a: set(edges[a]) for a in edges})
    for group in groups:
        members = set(group)
        inside = [f"{a}->{b}" for a in group for b in sorted(edges[a]) if b in members]
        print("cycle among", ", ".join(group), ":", ", ".join(inside))
    if not groups:
        print("no cycles")
    return 1 if groups else 0


if __name__ == '__main__':
    sys.exit(main())
