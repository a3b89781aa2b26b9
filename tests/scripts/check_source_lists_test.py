#!/usr/bin/python3
"""Tests of scripts/check_source_lists.py on small trees of its own."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_source_lists.py")


def make_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(text))


def run_check(root):
    done = subprocess.run(
        [sys.executable, SCRIPT, root], capture_output=True, text=True, timeout=30, check=False
    )
    return done.returncode, done.stdout


# A tree where every source is listed, in each way a CMake file names one.
CLEAN = {
    "CMakeLists.txt": """\
        add_subdirectory(src/a)
        add_executable(tool src/main.cpp)   # src/main.cpp built from the top
        """,
    "src/main.cpp": "",
    "src/a/CMakeLists.txt": """\
        add_library(a STATIC
          one.cpp
          "two.cpp"
          sub/three.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/four.cpp
          ${CMAKE_BINARY_DIR}/generated/made.cpp)
        add_executable(probe "${CMAKE_SOURCE_DIR}/tools/probe.cpp")
        """,
    "src/a/one.cpp": "",
    "src/a/two.cpp": "",
    "src/a/sub/three.cpp": "",
    "src/a/four.cpp": "",
    "tools/probe.cpp": "",
    "bench/CMakeLists.txt": "add_executable(b b.cpp)\n",
    "bench/b.cpp": "",
    "tests/CMakeLists.txt": "set(t_sources unit/t.cpp)\n",
    "tests/unit/t.cpp": "",
    # A configured build tree: its files and CMake files are not the tree's.
    "build/dev/CMakeCache.txt": "",
    "build/dev/generated/made.cpp": "",
    "build/dev/CMakeFiles/CMakeLists.txt": "add_library(x ghost.cpp)\n",
    "tests/out/CMakeCache.txt": "",
    "tests/out/gen.cpp": "",
    # Not a source folder: not required to be listed.
    "scripts/notes.cpp": "",
}


class CheckSourceListsTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, CLEAN)
            code, out = run_check(root)
            self.assertEqual(code, 0, out)

    def test_each_fault_is_named(self):
        cases = [
            # (what, files added to the clean tree, lines expected in the output)
            ("unlisted sources in every source folder",
             {"src/a/new.cpp": "", "tests/unit/new_test.cpp": "", "bench/new.cpp": "", "tools/new.cpp": ""},
             ["src/a/new.cpp: not listed", "tests/unit/new_test.cpp: not listed",
              "bench/new.cpp: not listed", "tools/new.cpp: not listed"]),
            ("a name only in a comment is not a listing",
             {"src/a/CMakeLists.txt": CLEAN["src/a/CMakeLists.txt"] + "# gone.cpp\n", "src/a/gone.cpp": ""},
             ["src/a/gone.cpp: not listed"]),
            ("a bracket comment is a comment",
             {"bench/CMakeLists.txt": "add_executable(b b.cpp)\n#[[ old.cpp\n]]\n", "bench/old.cpp": ""},
             ["bench/old.cpp: not listed"]),
            ("the same name in another folder is another file",
             {"src/b/one.cpp": ""},
             ["src/b/one.cpp: not listed"]),
            ("a listed file that does not exist",
             {"tests/CMakeLists.txt": "set(t_sources unit/t.cpp unit/lost.cpp)\n"},
             ["tests/unit/lost.cpp: listed in tests/CMakeLists.txt but does not exist"]),
        ]
        for what, added, expected in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                make_tree(root, {**CLEAN, **added})
                code, out = run_check(root)
                self.assertEqual(code, 1, out)
                lines = out.splitlines()
                for want in expected:
                    self.assertTrue(any(line.startswith(want) for line in lines), "%r not in:\n%s" % (want, out))
                # Only the faults are named, none of the clean tree's files.
                self.assertEqual(len(lines), len(expected) + 1, out)

    def test_hash_inside_quotes_is_not_a_comment(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {**CLEAN, "bench/CMakeLists.txt": 'add_executable(b "x#y" b.cpp)\n'})
            code, out = run_check(root)
            self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()
