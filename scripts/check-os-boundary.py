#!/usr/bin/env python3
"""Only Platform/ calls the OS directly.

Fails when a source file of the engine or the application outside Platform/
includes one of the POSIX headers below. Tests and test support may call the OS
to observe the product (fork a child that crashes, read a file's mode) and are
not checked.

Allowed exceptions: the signal-safe crash path, which must not go through
layers that lock or allocate while a signal handler runs.
"""
import os
import re
import sys

ALLOWED = {
    # Signal handlers, alternate stacks and raw writes of the crash capture.
    "EngineCode/CoreLibraries/CoreDebugReport/CrashHandler.cpp",
    "EngineCode/CoreLibraries/CoreDebugReport/CrashHandler.h",
    # Async-signal-safe write of the status file from the crash handler.
    "EngineCode/CoreLibraries/CoreDebug/StatusFile.cpp",
    # Stacks of other threads are captured by a signal sent to them.
    "EngineCode/CoreLibraries/CoreCallstack/ThreadCapture.cpp",
}
CHECKED = ("EngineCode", "UpdateManager")
BANNED = re.compile(r'^\s*#\s*include\s*<(unistd\.h|sys/[^>]+|signal\.h|pthread\.h|dirent\.h)>')
ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def main():
    failures = []
    for top in CHECKED:
        for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, top)):
            dirnames[:] = [d for d in dirnames if d != "Tests"]
            for name in filenames:
                if not name.endswith((".h", ".hpp", ".cpp", ".cc", ".inl")):
                    continue
                rel = os.path.relpath(os.path.join(dirpath, name), ROOT)
                if rel in ALLOWED:
                    continue
                with open(os.path.join(ROOT, rel), errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = BANNED.match(line)
                        if m:
                            failures.append(f"{rel}:{number}: <{m.group(1)}>")
    if failures:
        print("check-os-boundary: OS headers outside Platform/", file=sys.stderr)
        for line in failures:
            print("  " + line, file=sys.stderr)
        return 1
    print("check-os-boundary: only Platform/ and the listed crash path call the OS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
