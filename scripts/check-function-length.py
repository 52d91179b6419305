#!/usr/bin/env python3
"""No function of the product is longer than 100 lines.

Product code is what ships in the update manager: EngineCode/, Platform/ and
UpdateManager/. Not checked: every Tests/ folder (unit tests, test support and
the fuzz targets under Tests/Fuzz), TestSupport/, bench/, tools/ (the content
generator, the end-to-end harness and the game stand-in exist only to drive
tests) and the third-party sources.

A function's length runs from the first line of its declaration (after any
template header) to the line of its closing brace. Lambdas and local classes
count towards the function that holds them; member functions defined inside a
class body are measured on their own.

The reader is a brace counter over the code without comments, strings and
preprocessor lines, not a C++ parser: a brace opens a function body when the
text before it, back to the last ';', '{' or '}' of the same scope, holds a
parameter list and is not a class, namespace or initialiser. A constructor's
member initialisers written with braces are told from its body by what comes
right before the brace (a name for a member, ')' or '}' for the body).
"""
import os
import re
import sys

LIMIT = 100
CHECKED = ("EngineCode", "Platform", "UpdateManager")
SKIPPED_DIRS = {"Tests"}
SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inl")
ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
CONTAINER = re.compile(r'^(?:(?:inline|export)\s+)*(namespace|class|struct|union|enum|extern)\b')
LABEL = re.compile(r'^\s*(?:(?:public|private|protected)\s*:(?!:)\s*)+')
INIT_LIST = re.compile(r'\)\s*(?:const\s*)?(?:noexcept(?:\s*\([^)]*\))?\s*)?:(?!:)')
NAME = re.compile(r'((?:[\w~]+\s*::\s*)*(?:operator\s*[^\s(]+|operator\s*\(\s*\)|~?\w+))\s*(?:<[^()]*>)?\s*$')


def blank_code(text):
    """The text with comments, string and character literals and preprocessor
    lines replaced by spaces; newlines are kept so line numbers still hold."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            # A directive, with its backslash continuations.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        if c == "\n":
            line_start = True
            out.append(c)
            i += 1
            continue
        if not c.isspace():
            line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:end]))
            i = end
        elif c == 'R' and text.startswith('R"', i) and not (i and (text[i - 1].isalnum() or text[i - 1] == "_")):
            delim = text[i + 2:text.find("(", i + 2)]
            end = text.find(")" + delim + '"', i)
            end = n if end < 0 else end + len(delim) + 2
            out.append('""' + "".join(ch if ch == "\n" else " " for ch in text[i + 2:end]))
            i = end
        elif c in "\"'" and not (c == "'" and i and text[i - 1].isalnum()):
            # A quote after a digit or letter is a digit separator (1'000).
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def strip_template(header):
    """The header without leading template<...> parameter lists."""
    while True:
        m = re.match(r'\s*template\s*<', header)
        if not m:
            return header
        depth, i = 1, m.end()
        while i < len(header) and depth:
            depth += {"<": 1, ">": -1}.get(header[i], 0)
            i += 1
        header = header[i:]


def kind_of(header):
    """'function', 'container' or 'other' for the scope a brace after header opens."""
    header = strip_template(LABEL.sub("", header)).strip()
    if CONTAINER.match(header):
        return "container"
    if "(" in header and header[-1:] not in "=,([":
        return "function"
    return "other"


def function_name(header):
    head = header.split("(")[0] if "operator" not in header else header[:header.rfind("(")]
    m = NAME.search(head)
    return re.sub(r'\s+', "", m.group(1)) if m else header.strip()[:40]


def long_functions(text):
    """(name, first line, length) of every function over LIMIT lines."""
    code = blank_code(text)
    found = []
    stack = []  # (kind, start line, name) per open brace
    header_start = 0
    line = 1
    in_init = False
    for i, c in enumerate(code):
        if c == "\n":
            line += 1
            continue
        inside_function = any(k == "function" for k, _, _ in stack)
        if c in ";}" and not inside_function:
            if c == "}" and stack:
                stack.pop()
            if not in_init or c == ";":
                header_start = i + 1
                in_init = False
            continue
        if c == "}":
            kind, start, name = stack.pop()
            if kind == "function":
                length = line - start + 1
                if length > LIMIT:
                    found.append((name, start, length))
                header_start = i + 1
            continue
        if c != "{":
            continue
        if inside_function:
            stack.append(("block", 0, ""))
            continue
        header = code[header_start:i]
        if in_init or INIT_LIST.search(header):
            before = header.rstrip()[-1:]
            if before.isalnum() or before in "_>":
                # A member initialiser: the header goes on after its '}'.
                in_init = True
                stack.append(("other", 0, ""))
                continue
            in_init = False
        kind = kind_of(header)
        start = line
        if kind == "function":
            body = strip_template(LABEL.sub("", header))
            lead = len(header) - len(body) + (len(body) - len(body.lstrip()))
            start = line - code[header_start + lead:i].count("\n")
        stack.append((kind, start, function_name(header) if kind == "function" else ""))
        header_start = i + 1
    return found


def product_files():
    for top in CHECKED:
        for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, top)):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIPPED_DIRS)
            for name in sorted(filenames):
                if name.endswith(SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, name), ROOT)


def main():
    failures = []
    for rel in product_files():
        with open(os.path.join(ROOT, rel), errors="replace") as f:
            text = f.read()
        for name, start, length in long_functions(text):
            failures.append(f"{rel}:{start}: {name} has {length} lines")
    if failures:
        print(f"check-function-length: product functions over {LIMIT} lines", file=sys.stderr)
        for entry in failures:
            print("  " + entry, file=sys.stderr)
        return 1
    print(f"check-function-length: no product function is over {LIMIT} lines")
    return 0


if __name__ == "__main__":
    sys.exit(main())
