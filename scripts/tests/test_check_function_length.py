#!/usr/bin/env python3
"""The function-length check finds long functions of every shape of head and body
its reader has to get through, at the right lines."""
import importlib.util
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("check", os.path.join(HERE, "..", "check-function-length.py"))
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)

BODY = "".join(f"  x += {i};\n" for i in range(check.LIMIT + 20))
# name: (text before the body, text after it); each function's head starts on its first line.
SHAPES = {
    "Plain": ("int Plain(int x) {\n", "  return x;\n}\n"),
    "BraceDefault": ("int BraceDefault(std::vector<int> v = {}) {\n  int x = 0;\n", "  return x;\n}\n"),
    "ObjectDefault": ("int ObjectDefault(P p = P{1}) {\n  int x = 0;\n", "  return x;\n}\n"),
    "LambdaDefault": ("int LambdaDefault(std::function<int()> f = [] { return 1; }) {\n  int x = 0;\n",
                      "  return x;\n}\n"),
    "NestedNoexcept": ("template <class T>\nint NestedNoexcept(T t) noexcept(noexcept(T{})) {\n  int x = 0;\n",
                       "  return x;\n}\n"),
    "BraceCharacter": ("int BraceCharacter() {\n  int x = 0;\n  char16_t c = u'{';\n", "  return x + c;\n}\n"),
    "Requires": ("template <class T>\n  requires std::integral<T>\nint Requires(T x) {\n", "  return x;\n}\n"),
    "TryBlock": ("int TryBlock(int x) try {\n", "  return x;\n} catch (...) {\n  return 0;\n}\n"),
}


class FunctionLength(unittest.TestCase):
    def test_every_shape_is_found_at_its_lines(self):
        # A backslash character early in the file must not shift the lines of what follows.
        text = "#include <vector>\nchar16_t Slash() {\n  return u'\\\\';\n}\n"
        expected = {}
        for name, (head, tail) in SHAPES.items():
            first = text.count("\n") + 1
            if head.startswith("template"):
                first += head[:head.index(name)].count("\n")
            text += head + BODY + tail
            expected[name] = (first, text.count("\n") - first + 1)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "Shapes.cpp")
            with open(path, "w") as f:
                f.write(text)
            found = check.long_functions(check.function_extents([path])[path])
        self.assertEqual({name: (start, length) for name, start, length in found}, expected)

    def test_short_functions_lambdas_and_members_are_measured_on_their_own(self):
        inner = "".join(f"    y += {i};\n" for i in range(check.LIMIT))
        text = ("struct S {\n  int Member() {\n    int y = 0;\n" + inner + "    return y;\n  }\n  int Short() { return 1; }\n};\n"
                "int Holder() {\n  auto f = [] {\n    int y = 0;\n" + inner + "    return y;\n  };\n  return f();\n}\n")
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "Nested.h")
            with open(path, "w") as f:
                f.write(text)
            found = check.long_functions(check.function_extents([path])[path])
        # The member is over the limit alone; the lambda is counted once, as part of Holder.
        self.assertEqual(sorted((name, start) for name, start, _ in found), [("Holder", 108), ("S::Member", 2)])


if __name__ == "__main__":
    unittest.main()
