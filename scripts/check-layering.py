#!/usr/bin/env python3
"""Checks the include graph between library folders.

The library order is the VK_LIBRARIES list of the top-level CMakeLists.txt,
bottom to top. A library's own sources (not its Tests/ folders) may include
only libraries listed before it; the check also reports every cycle between
library folders. Includes are quoted paths rooted at EngineCode/CoreLibraries
or at the repository root.

Exit status 0 when the graph is layered, 1 otherwise.
"""
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
ENGINE = "EngineCode/CoreLibraries"
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_EXT = (".h", ".hpp", ".cpp", ".cc", ".inl")


def library_order():
    text = open(os.path.join(ROOT, "CMakeLists.txt")).read()
    m = re.search(r"set\(VK_LIBRARIES\s+(.*?)\)", text, re.S)
    if not m:
        sys.exit("check-layering: no VK_LIBRARIES list in CMakeLists.txt")
    names = [w for w in re.sub(r"#.*", "", m.group(1)).split()]
    return names


def owner(path, libs):
    """The library folder holding `path` (repository-relative), longest match first."""
    best = None
    for lib in libs:
        if path == lib or path.startswith(lib + "/"):
            if best is None or len(lib) > len(best):
                best = lib
    return best


def resolve(include, libs):
    for candidate in (os.path.join(ENGINE, include), include):
        lib = owner(os.path.normpath(candidate), libs)
        if lib:
            return lib
    return None


def in_tests(rel):
    return "/Tests/" in "/" + rel + "/" or "/Tests" == rel[-6:]


def main():
    order = library_order()
    libs = [l if l.startswith(("Platform/", "UpdateManager", "tools")) else os.path.join(ENGINE, l)
            for l in order]
    rank = {lib: i for i, lib in enumerate(libs)}
    edges = {lib: {} for lib in libs}
    for lib in libs:
        folder = os.path.join(ROOT, lib)
        if not os.path.isdir(folder):
            continue
        for dirpath, dirnames, filenames in os.walk(folder):
            rel_dir = os.path.relpath(dirpath, ROOT)
            dirnames[:] = [d for d in dirnames if d not in ("Tests",)]
            for name in filenames:
                if not name.endswith(SOURCE_EXT):
                    continue
                rel = os.path.join(rel_dir, name)
                if owner(rel, libs) != lib:
                    continue  # belongs to a nested library folder
                with open(os.path.join(ROOT, rel), errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = resolve(m.group(1), libs)
                        if target and target != lib:
                            edges[lib].setdefault(target, []).append(f"{rel}:{number}")

    failures = []
    for lib, targets in edges.items():
        for target, sites in targets.items():
            if rank[target] > rank[lib]:
                failures.append(f"{lib} includes {target}, which is listed above it: {sites[0]}"
                                + (f" (+{len(sites) - 1} more)" if len(sites) > 1 else ""))

    # Cycles (Tarjan's strongly connected components).
    index, low, stack, on_stack, comps = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in edges[v]:
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                comps.append(comp)

    sys.setrecursionlimit(10000)
    for v in libs:
        if v not in index:
            visit(v)
    for comp in comps:
        failures.append("cycle between libraries: " + " <-> ".join(sorted(comp)))

    if failures:
        print("check-layering: the include graph is not layered", file=sys.stderr)
        for line in failures:
            print("  " + line, file=sys.stderr)
        return 1
    print(f"check-layering: {len(libs)} libraries, layered")
    return 0


if __name__ == "__main__":
    sys.exit(main())
