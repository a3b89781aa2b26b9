#!/usr/bin/python3
"""Checks that the CMake files and the C++ sources of the tree agree.

Usage: /usr/bin/python3 scripts/check_source_lists.py [<repository folder>]

The CMake files list every source by name (no globs), so a new .cpp that no
list names would silently not be built. This prints every .cpp under src/,
tests/, bench/ and tools/ that no CMakeLists.txt or .cmake file names, and
every .cpp such a file names that does not exist, and exits 1 if there is
any. A name counts where it stands outside a comment, either relative to
its CMake file's folder or starting with ${CMAKE_SOURCE_DIR},
${PROJECT_SOURCE_DIR}, ${CMAKE_CURRENT_SOURCE_DIR} or
${CMAKE_CURRENT_LIST_DIR}; names built from other variables (generated
files in the build folder) are left alone. Build folders (any folder
holding a CMakeCache.txt, and build/ at the top) and tests/fixtures (data
for the tests, never built) are skipped.
"""

import os
import re
import sys

SOURCE_FOLDERS = ("src", "tests", "bench", "tools")
SOURCE_DIR_VARIABLES = ("CMAKE_SOURCE_DIR", "PROJECT_SOURCE_DIR")
LIST_DIR_VARIABLES = ("CMAKE_CURRENT_SOURCE_DIR", "CMAKE_CURRENT_LIST_DIR")
DATA_FOLDERS = (os.path.join("tests", "fixtures"),)


def _walk(root, top):
    """Yields (folder, file names) under top, skipping build and hidden folders."""
    for folder, dirs, files in os.walk(top):
        if "CMakeCache.txt" in files or os.path.relpath(folder, root) in DATA_FOLDERS:
            dirs[:] = []
            continue
        dirs[:] = sorted(
            d for d in dirs if not d.startswith(".") and not (folder == root and d.startswith("build"))
        )
        yield folder, sorted(files)


def strip_comments(text):
    """The CMake text without its comments (line and bracket comments)."""
    out = []
    i, n = 0, len(text)
    quoted = False
    while i < n:
        c = text[i]
        if quoted:
            out.append(c)
            if c == "\\" and i + 1 < n:
                out.append(text[i + 1])
                i += 2
                continue
            if c == '"':
                quoted = False
            i += 1
        elif c == '"':
            quoted = True
            out.append(c)
            i += 1
        elif c == "#":
            bracket = re.match(r"#\[(=*)\[", text[i:])
            if bracket:
                end = text.find("]" + bracket.group(1) + "]", i)
                i = n if end < 0 else end + len(bracket.group(1)) + 2
            else:
                end = text.find("\n", i)
                i = n if end < 0 else end
        else:
            out.append(c)
            i += 1
    return "".join(out)


def listed_sources(root, cmake_file):
    """The absolute paths of the .cpp files cmake_file names inside the tree."""
    folder = os.path.dirname(cmake_file)
    with open(cmake_file, encoding="utf-8") as f:
        text = strip_comments(f.read())
    found = []
    for token in re.findall(r'[^\s()"]+', text):
        if not token.endswith(".cpp"):
            continue
        for name in SOURCE_DIR_VARIABLES:
            token = token.replace("${%s}" % name, root)
        for name in LIST_DIR_VARIABLES:
            token = token.replace("${%s}" % name, folder)
        if "${" in token or "$<" in token:
            continue
        path = os.path.normpath(os.path.join(folder, token))
        if os.path.commonpath([root, path]) == root:
            found.append(path)
    return found


def check(root):
    """The problems found in the tree at root, one line each."""
    root = os.path.realpath(root)
    listed = {}
    for folder, files in _walk(root, root):
        for name in files:
            if name == "CMakeLists.txt" or name.endswith(".cmake"):
                cmake_file = os.path.join(folder, name)
                for path in listed_sources(root, cmake_file):
                    listed.setdefault(path, cmake_file)
    problems = []
    for top in SOURCE_FOLDERS:
        for folder, files in _walk(root, os.path.join(root, top)):
            for name in files:
                path = os.path.join(folder, name)
                if name.endswith(".cpp") and path not in listed:
                    problems.append("%s: not listed in any CMake file" % os.path.relpath(path, root))
    for path, cmake_file in sorted(listed.items()):
        if not os.path.isfile(path):
            problems.append(
                "%s: listed in %s but does not exist"
                % (os.path.relpath(path, root), os.path.relpath(cmake_file, root))
            )
    return problems


def main(argv):
    if len(argv) > 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    root = argv[1] if len(argv) == 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems = check(root)
    for line in problems:
        print(line)
    if problems:
        print("%d source list problem(s): name each source in its folder's CMakeLists.txt" % len(problems))
        return 1
    print("every source is listed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
