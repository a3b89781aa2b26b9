#!/usr/bin/env python3
"""Rewrites hand-written error hand-ons to corvel::propagate.

    return std::unexpected(r.error());              ->  return corvel::propagate(r);
    return std::unexpected(std::move(r.error()));   ->  return corvel::propagate(std::move(r));
    return std::unexpected(std::move(r).error());   ->  return corvel::propagate(std::move(r));

Inside files whose code is all in namespace corvel (or one nested in it) the
call is written bare, as fail() is there. A file that never names corvel
does not see the helper and is left alone. Only `return` statements whose
operand is a plain name are rewritten; anything else is left as written.
Safe to run again: a rewritten line no longer matches.

Usage: scripts/apply_propagate.py [paths...]   (default: src tests tools bench)
Prints each file it changed.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SUFFIXES = {".cpp", ".h", ".cc", ".hpp"}

PATTERNS = [
    (re.compile(r"return\s+std::unexpected\(\s*(\w+)\.error\(\)\s*\);"), False),
    (re.compile(r"return\s+std::unexpected\(\s*std::move\(\s*(\w+)\.error\(\)\s*\)\s*\);"), True),
    (re.compile(r"return\s+std::unexpected\(\s*std::move\(\s*(\w+)\s*\)\.error\(\)\s*\);"), True),
]
NAMESPACE = re.compile(r"^\s*namespace\s+([\w:]+)\s*\{", re.MULTILINE)


def qualifier(text: str) -> str:
    names = NAMESPACE.findall(text)
    inside_corvel = names and all(n == "corvel" or n.startswith("corvel::") for n in names)
    return "" if inside_corvel else "corvel::"


def rewrite(text: str) -> str:
    if "corvel" not in text:
        return text
    q = qualifier(text)
    for pattern, moved in PATTERNS:
        if moved:
            text = pattern.sub(lambda m: f"return {q}propagate(std::move({m.group(1)}));", text)
        else:
            text = pattern.sub(lambda m: f"return {q}propagate({m.group(1)});", text)
    return text


def files(args):
    roots = [pathlib.Path(a) for a in args] or [ROOT / d for d in ("src", "tests", "tools", "bench")]
    for root in roots:
        if root.is_file():
            yield root
        elif root.is_dir():
            yield from sorted(p for p in root.rglob("*") if p.suffix in SUFFIXES and p.is_file())


def main(argv):
    for path in files(argv[1:]):
        text = path.read_text(encoding="utf-8")
        new = rewrite(text)
        if new != text:
            path.write_text(new, encoding="utf-8")
            print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
