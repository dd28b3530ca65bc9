#!/usr/bin/env python3
"""Checks that each library's DEPS list in CMakeLists.txt is exactly what its
sources use.

Every folder src/<lib>/ is the library cvg_<lib>, declared by a
`cvg_module(<lib> DEPS ...)` call. A source under src/<lib>/ that includes
"<other>/..." (another folder of src/) uses cvg_<other>, and cvg_<other> must
be in <lib>'s own DEPS list: declarations are direct, not transitive, so the
list names every library the folder's code reaches, and reading one line
tells what a folder depends on. The same holds for the external libraries
named in EXTERNAL below. A declared library that no source includes is
reported too, so a list never claims a use that is not there.

Usage: check-deps.py [SOURCE_DIR]   (default: the checkout this script is in)
Exit status 0 when every list is exact, 1 with one line per problem.
"""

import pathlib
import re
import sys

# Header (prefix) of an external library -> the imported target that provides it.
EXTERNAL = {
    "pcre2.h": "PkgConfig::PCRE2",
    "utf8proc.h": "PkgConfig::UTF8PROC",
    "sqlite3.h": "SQLite::SQLite3",
    "CLI/": "CLI11::CLI11",
}

SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".c"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def declared_modules(cmake_text):
    """{lib: [deps...]} from the cvg_module(...) calls (comments stripped)."""
    text = re.sub(r"#[^\n]*", "", cmake_text)
    out = {}
    for m in re.finditer(r"\bcvg_module\(\s*(\w+)((?:[^()]|\$\{[^}]*\})*)\)", text):
        words = m.group(2).split()
        deps = words[words.index("DEPS") + 1:] if "DEPS" in words else []
        out[m.group(1)] = deps
    return out


def used_by(lib_dir, src_dir, modules):
    """[(file, include, target)] for every include of another module or an external library."""
    uses = []
    for path in sorted(lib_dir.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        for m in INCLUDE.finditer(path.read_text(encoding="utf-8", errors="replace")):
            name = m.group(2)
            rel = path.relative_to(src_dir.parent)
            if m.group(1) == '"' and "/" in name:
                folder = name.split("/", 1)[0]
                if folder in modules:
                    uses.append((rel, f'"{name}"', "cvg_" + folder))
                    continue
            for prefix, target in EXTERNAL.items():
                if name == prefix or (prefix.endswith("/") and name.startswith(prefix)):
                    uses.append((rel, f"<{name}>" if m.group(1) == "<" else f'"{name}"', target))
    return uses


def check(root):
    src_dir = root / "src"
    modules = declared_modules((root / "CMakeLists.txt").read_text(encoding="utf-8"))
    problems = []
    for folder in sorted(p.name for p in src_dir.iterdir() if p.is_dir()):
        if folder not in modules:
            problems.append(f"src/{folder}/: no cvg_module({folder} ...) in CMakeLists.txt")
    for lib, deps in sorted(modules.items()):
        lib_dir = src_dir / lib
        if not lib_dir.is_dir():
            problems.append(f"CMakeLists.txt: cvg_module({lib}) has no folder src/{lib}/")
            continue
        uses = used_by(lib_dir, src_dir, modules)
        self_target = "cvg_" + lib
        missing = {}  # target -> every (file, include) that needs it, first one reported
        for rel, name, target in uses:
            if target != self_target and target not in deps:
                missing.setdefault(target, []).append((rel, name))
        for target, sites in sorted(missing.items()):
            rel, name = sites[0]
            more = f" (and {len(sites) - 1} more include(s) under src/{lib}/)" if len(sites) > 1 else ""
            problems.append(f"{rel}: #include {name} needs {target}, which cvg_{lib} does not declare{more}")
        used = {target for _, _, target in uses}
        checked = {"cvg_" + m for m in modules} | set(EXTERNAL.values())
        for dep in deps:
            if dep in checked and dep not in used:
                problems.append(f"CMakeLists.txt: cvg_{lib} declares {dep}, which no source under src/{lib}/ includes")
    return problems


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problem(s): make each DEPS list in CMakeLists.txt name exactly what its folder includes")
        return 1
    print("every library declares exactly what it includes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
