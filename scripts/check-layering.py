#!/usr/bin/env python3
"""Checks the include graph between library folders.

The library order is the VK_LIBRARIES list of the top-level CMakeLists.txt,
bottom to top. A library's own sources (not its Tests/ folders) may include
only libraries listed before it; the check also reports every cycle between
libraries. Includes are quoted paths rooted at EngineCode/CoreLibraries or at
the repository root.

A folder whose CMakeLists.txt makes more than one vk_library holds that many
libraries, bottom to top in the order of the calls, all in the folder's place
in the list: a file named in the SOURCES of one of them (headers included)
belongs to it, every other file of the folder to the last one.

Exit status 0 when the graph is layered, 1 otherwise.
"""
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
ENGINE = "EngineCode/CoreLibraries"
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_EXT = (".h", ".hpp", ".cpp", ".cc", ".inl")
VK_LIBRARY = re.compile(r"vk_library\(\s*([A-Za-z0-9_]+)(.*?)\)", re.S)
KEYWORDS = ("SOURCES", "DEPS", "PRIVATE_DEPS")


def library_order():
    text = open(os.path.join(ROOT, "CMakeLists.txt")).read()
    m = re.search(r"set\(VK_LIBRARIES\s+(.*?)\)", text, re.S)
    if not m:
        sys.exit("check-layering: no VK_LIBRARIES list in CMakeLists.txt")
    names = [w for w in re.sub(r"#.*", "", m.group(1)).split()]
    return names


def folder_targets(folder):
    """[(target, files)] of the vk_library calls in the folder's CMakeLists.txt,
    in order; files are repository-relative paths of the SOURCES named."""
    path = os.path.join(ROOT, folder, "CMakeLists.txt")
    if not os.path.isfile(path):
        return []
    text = re.sub(r"#.*", "", open(path).read())
    targets = []
    for m in VK_LIBRARY.finditer(text):
        words, files, section = m.group(2).split(), set(), None
        for w in words:
            if w in KEYWORDS:
                section = w
            elif section == "SOURCES":
                files.add(os.path.normpath(os.path.join(folder, w)))
        targets.append((m.group(1), files))
    return targets


def owner(path, folders, splits):
    """The library holding `path` (repository-relative): the longest folder
    match, then, in a folder of several libraries, the one naming the file."""
    best = None
    for folder in folders:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    if best is None or best not in splits:
        return best
    units = splits[best]
    for unit, files in units[:-1]:
        if path in files:
            return unit
    return units[-1][0]


def resolve(include, folders, splits):
    for candidate in (os.path.join(ENGINE, include), include):
        lib = owner(os.path.normpath(candidate), folders, splits)
        if lib:
            return lib
    return None


def in_tests(rel):
    return "/Tests/" in "/" + rel + "/" or "/Tests" == rel[-6:]


def main():
    order = library_order()
    folders = [l if l.startswith(("Platform/", "UpdateManager", "tools")) else os.path.join(ENGINE, l)
               for l in order]
    # A folder of several libraries contributes them in its place, bottom first.
    splits, libs = {}, []
    for folder in folders:
        targets = folder_targets(folder)
        if len(targets) > 1:
            splits[folder] = [(f"{folder}[{name}]", files) for name, files in targets]
            libs.extend(unit for unit, _ in splits[folder])
        else:
            libs.append(folder)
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
                lib = owner(rel, folders, splits)
                if lib not in rank or (lib != folder and not lib.startswith(folder + "[")):
                    continue  # belongs to a nested library folder
                with open(os.path.join(ROOT, rel), errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = resolve(m.group(1), folders, splits)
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
