#!/usr/bin/env python3
"""Only Platform/ calls the OS directly.

Fails when a source file of the engine or the application outside Platform/
includes one of the POSIX or loader headers below or <filesystem>, reads a
clock (time, clock_gettime, std::chrono's and Boost's clocks, ...), reads or
changes the environment (getenv, setenv, ...), sleeps or yields
(std::this_thread::sleep_for, yield, usleep, ...), names a thread, opens a
stdio stream by name (fopen, freopen, fdopen) or a file as std::ifstream, uses
std::filesystem, starts a raw std::thread or asks it for the processor count,
looks up an error's text (strerror) or reads errno. Setting errno stays allowed:
some calls report their failure that way, as the C library does; std::thread::id
names a thread without starting one. Their stand-ins are in Platform/Kernel:
Clock.h, Environment.h, ThreadId.h, Threads.h, FileLayer.h, Process.h,
ErrorText.h; errors come back as values.
Tests and test support may call the OS to observe the product (fork a child
that crashes, read a file's mode) and are not checked.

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
BANNED = re.compile(r'^\s*#\s*include\s*<(unistd\.h|sys/[^>]+|signal\.h|pthread\.h|dirent\.h|dlfcn\.h|link\.h|'
                    r'malloc\.h|sched\.h|filesystem)>')
CLOCKS = re.compile(r'\b(clock_gettime|clock_getres|clock_nanosleep|gettimeofday|timespec_get|ftime)\s*\('
                    r'|(?<![\w.>:])(std::)?time\s*\(\s*(nullptr|NULL|0|&\w+)?\s*\)|\bstd::clock\s*\('
                    r'|\b(steady|system|high_resolution)_clock::now\b|\b(microsec|second)_clock::')
# A call of a C library function, unqualified or as ::name or std::name, not a member.
def c_calls(*names):
    return r'(?<![\w.>:])(::|std::)?(' + '|'.join(names) + r')\s*\('


OS_CALLS = re.compile(
    c_calls('getenv', 'secure_getenv', 'setenv', 'unsetenv', 'putenv', 'clearenv',
            'sleep', 'usleep', 'nanosleep', 'sched_yield', 'pthread_yield', 'pthread_setname_np',
            'fopen', 'fopen64', 'freopen', 'fdopen', 'strerror', 'strerror_r', 'strerror_l')
    + r'|\bthis_thread::(sleep_for|sleep_until|yield)\b|\bstd::filesystem\b|\bstd::ifstream\b'
    + r'|\bstd::j?thread\b(?!::id\b)')
# errno not followed by a plain assignment.
ERRNO_READ = re.compile(r'\berrno\b(?!\s*=[^=])')
ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def strip_comment(line):
    """The code of one line without its // comment or a /* */ block's continuation line."""
    if re.match(r'\s*(/\*|\*(\s|/|$))', line):
        return ""
    line = re.sub(r'"(\\.|[^"\\])*"', '""', line)
    return line.split("//", 1)[0]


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
                            continue
                        code = strip_comment(line)
                        m = CLOCKS.search(code)
                        if m:
                            failures.append(f"{rel}:{number}: clock read {m.group(0).strip()}")
                        m = OS_CALLS.search(code)
                        if m:
                            failures.append(f"{rel}:{number}: OS call {m.group(0).strip()}")
                        if ERRNO_READ.search(code):
                            failures.append(f"{rel}:{number}: errno read")
    if failures:
        print("check-os-boundary: OS calls outside Platform/", file=sys.stderr)
        for line in failures:
            print("  " + line, file=sys.stderr)
        return 1
    print("check-os-boundary: only Platform/ and the listed crash path call the OS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
