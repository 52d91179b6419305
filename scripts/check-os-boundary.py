#!/usr/bin/env python3
"""Only Platform/ calls the OS directly.

Fails when a source file of the engine or the application outside Platform/
includes one of the POSIX headers below. Tests and test support may call the OS
to observe the product (fork a child that crashes, read a file's mode) and are
not checked.

Allowed exceptions: the signal-safe crash path. Its code runs inside signal
handlers, where only async-signal-safe calls may be made, so it keeps its
direct calls instead of going through layers that could lock or allocate.
"""
import os
import re
import sys

ALLOWED = {
    # Installs the fatal-signal handlers and their alternate stack; the handler
    # writes the crash files with raw open/write from pre-allocated buffers.
    # Its header names siginfo_t in the exception record handed to the filter.
    "EngineCode/CoreLibraries/CoreDebugReport/CrashHandler.cpp",
    "EngineCode/CoreLibraries/CoreDebugReport/CrashHandler.h",
    # Another thread's stack is captured by a signal sent to it (tgkill); the
    # handler walks the stack on that thread and posts a semaphore.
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
