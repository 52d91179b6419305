#!/usr/bin/env python3
"""Checks the include graph between library folders.

The library order is the VK_LIBRARIES list of the top-level CMakeLists.txt,
bottom to top. A library's own sources (not its Tests/ folders) may include
only libraries listed before it; the check also reports every cycle between
libraries. Includes are quoted paths rooted at EngineCode/CoreLibraries or at
the repository root.

Each library folder makes one vk_library: a folder of two is refused.

Exit status 0 when the graph is layered, 1 otherwise.
"""
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
ENGINE = "EngineCode/CoreLibraries"
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_EXT = (".h", ".hpp", ".cpp", ".cc", ".inl")
VK_LIBRARY = re.compile(r"vk_library\(\s*([A-Za-z0-9_]+)")


def library_order():
    text = open(os.path.join(ROOT, "CMakeLists.txt")).read()
    m = re.search(r"set\(VK_LIBRARIES\s+(.*?)\)", text, re.S)
    if not m:
        sys.exit("check-layering: no VK_LIBRARIES list in CMakeLists.txt")
    names = [w for w in re.sub(r"#.*", "", m.group(1)).split()]
    return names


def folder_targets(folder):
    """The vk_library names of the folder's CMakeLists.txt, in order."""
    path = os.path.join(ROOT, folder, "CMakeLists.txt")
    if not os.path.isfile(path):
        return []
    return VK_LIBRARY.findall(re.sub(r"#.*", "", open(path).read()))


def owner(path, folders):
    """The library folder holding `path` (repository-relative): the longest match."""
    best = None
    for folder in folders:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def resolve(include, folders):
    for candidate in (os.path.join(ENGINE, include), include):
        lib = owner(os.path.normpath(candidate), folders)
        if lib:
            return lib
    return None


def in_tests(rel):
    return "/Tests/" in "/" + rel + "/" or "/Tests" == rel[-6:]


def main():
    order = library_order()
    folders = [l if l.startswith(("Platform/", "UpdateManager", "tools")) else os.path.join(ENGINE, l)
               for l in order]
    failures = []
    for folder in folders:
        targets = folder_targets(folder)
        if len(targets) > 1:
            failures.append(f"{folder} makes {len(targets)} libraries ({', '.join(targets)}): one a folder")
    libs = folders
    rank = {lib: i for i, lib in enumerate(libs)}
    edges = {lib: {} for lib in libs}
    for folder in folders:
        path = os.path.join(ROOT, folder)
        if not os.path.isdir(path):
            continue
        for dirpath, dirnames, filenames in os.walk(path):
            rel_dir = os.path.relpath(dirpath, ROOT)
            dirnames[:] = [d for d in dirnames if d not in ("Tests",)]
            for name in filenames:
                if not name.endswith(SOURCE_EXT):
                    continue
                rel = os.path.normpath(os.path.join(rel_dir, name))
                lib = owner(rel, folders)
                if lib != folder:
                    continue  # belongs to a nested library folder
                with open(os.path.join(ROOT, rel), errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = resolve(m.group(1), folders)
                        if target and target != lib:
                            edges[lib].setdefault(target, []).append(f"{rel}:{number}")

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
