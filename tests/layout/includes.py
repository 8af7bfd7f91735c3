#!/usr/bin/env python3
"""The include lines of src/ follow the layers: no circle between files (a header and its sources count as one),
and each folder includes only the folders below it. Usage: includes.py <repo root>. Exits 1 and names each fault."""
import collections
import pathlib
import re
import sys

# What each folder may include besides itself; the most specific prefix of a file's path decides.
ALLOWED = {
    'base': [],
    'log': ['base'],
    'buffer': ['base', 'log'],
    'opcua/codec': ['base'],
    'opcua/crypto': ['base', 'log', 'opcua/codec'],
    'opcua/core': ['base', 'opcua/codec', 'opcua/crypto'],
    'opcua': ['base', 'log', 'opcua/codec', 'opcua/crypto', 'opcua/core'],
    'plc': ['base', 'log', 'opcua/codec'],
    'cloud': ['base', 'log', 'buffer'],
    'frame': ['base', 'log', 'buffer', 'opcua', 'plc', 'cloud'],
    'ctl': ['base', 'log', 'buffer', 'opcua', 'plc', 'cloud', 'frame'],
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer(path):
    for name in sorted(ALLOWED, key=len, reverse=True):
        if path == name or path.startswith(name + '/'):
            return name
    return None


def allowed(frm, to):
    return to == frm or any(to == a or to.startswith(a + '/') for a in ALLOWED[frm] + [frm])


def main():
    src = pathlib.Path(sys.argv[1]) / 'src'
    faults = []
    graph = collections.defaultdict(set)
    if not src.is_dir():
        print(f'includes: no {src}')
        return 2
    for path in sorted(src.rglob('*')):
        if path.suffix not in ('.h', '.cc') or re.search(r'_(test|fuzz)\.cc$', path.name):
            continue
        rel = str(path.relative_to(src))
        for inc in INCLUDE.findall(path.read_text()):
            if not (src / inc).exists():
                continue
            frm, to = layer(rel), layer(inc)
            if frm and to and not allowed(frm, to):
                faults.append(f'{rel} includes {inc}: {frm} may include only {", ".join(ALLOWED[frm]) or "itself"}')
            a, b = re.sub(r'\.(h|cc)$', '', rel), re.sub(r'\.(h|cc)$', '', inc)
            if a != b:
                graph[a].add(b)
    # Circles: a depth-first walk that meets a node still on its path.
    state, path = {}, []

    def walk(node):
        state[node] = 'open'
        path.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 'open':
                faults.append('include circle: ' + ' -> '.join(path[path.index(nxt):] + [nxt]))
            elif nxt not in state:
                walk(nxt)
        path.pop()
        state[node] = 'done'

    sys.setrecursionlimit(10000)
    for node in sorted(graph):
        if node not in state:
            walk(node)
    for f in faults:
        print(f)
    print(f'includes: {len(faults)} faults' if faults else 'includes: no circle, every folder includes only those below it')
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
