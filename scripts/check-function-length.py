#!/usr/bin/env python3
"""No function of the product is longer than 100 lines.

Product code is what ships in the update manager: EngineCode/, Platform/ and
UpdateManager/. Not checked: every Tests/ folder (unit tests, test support and
the fuzz targets under Tests/Fuzz), TestSupport/, bench/, tools/ (the content
generator, the end-to-end harness and the game stand-in exist only to drive
tests) and the third-party sources.

A function's extent is what Universal Ctags' C++ parser gives for its
definition: from the line of its name to the line of its closing brace (for a
function-try-block, of its last handler). Lambdas and local classes count
towards the function that holds them; member functions defined inside a class
body are measured on their own.

Usage: check-function-length.py [file ...]  (default: the product's files)
"""
import json
import os
import shutil
import subprocess
import sys

LIMIT = 100
CHECKED = ("EngineCode", "Platform", "UpdateManager")
SKIPPED_DIRS = {"Tests"}
SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inl")
ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
# Every file is read as C++ (headers too); only definitions are listed, each with its end line.
CTAGS = ["--languages=C++", "--language-force=C++", "--kinds-C++=f", "--fields=+neZ",
         "--output-format=json", "--sort=no", "-o", "-"]


def function_extents(paths):
    """{path: [(name, first line, last line, is a lambda)]} of every function definition in paths."""
    ctags = shutil.which("ctags")
    if ctags is None:
        raise SystemExit("check-function-length: Universal Ctags (ctags) is not installed")
    run = subprocess.run([ctags, *CTAGS, "-L", "-"], input="\n".join(paths) + "\n", capture_output=True,
                         text=True, check=False)
    if run.returncode != 0:
        raise SystemExit(f"check-function-length: ctags failed:\n{run.stderr}")
    extents = {p: [] for p in paths}
    for line in run.stdout.splitlines():
        tag = json.loads(line)
        if tag.get("_type") != "tag" or "end" not in tag:
            continue
        scope = tag.get("scope", "")
        name = f"{scope}::{tag['name']}" if scope and tag.get("scopeKind") != "namespace" else tag["name"]
        extents.setdefault(tag["path"], []).append((name, tag["line"], tag["end"], tag["name"].startswith("__anon")))
    return extents


def long_functions(extents):
    """(name, first line, length) of every function over LIMIT lines. A lambda
    or local function inside another function is that function's part."""
    found = []
    for name, start, end, lambda_ in extents:
        if lambda_ and any(s <= start and end <= e and (s, e) != (start, end) for _, s, e, _ in extents):
            continue
        if end - start + 1 > LIMIT:
            found.append((name, start, end - start + 1))
    return found


def product_files():
    for top in CHECKED:
        for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, top)):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIPPED_DIRS)
            for name in sorted(filenames):
                if name.endswith(SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, name), ROOT)


def main(args):
    if not args:
        os.chdir(ROOT)  # the product's files are named from the top of the tree
    paths = args or list(product_files())
    failures = []
    for path, extents in function_extents(paths).items():
        for name, start, length in sorted(long_functions(extents), key=lambda f: f[1]):
            failures.append(f"{path}:{start}: {name} has {length} lines")
    if failures:
        print(f"check-function-length: product functions over {LIMIT} lines", file=sys.stderr)
        for entry in failures:
            print("  " + entry, file=sys.stderr)
        return 1
    print(f"check-function-length: no product function is over {LIMIT} lines")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
