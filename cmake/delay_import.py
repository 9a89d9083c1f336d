#!/usr/bin/env python3
"""Delay-loading system libraries with the mingw-w64 tools.

  delay_import.py lib --nm NM --dlltool DLLTOOL --import-lib libX.a --dll X.dll --out DIR/libX.a
    A delay-load import library of X.dll made from the toolchain's ordinary
    import library: the same functions, bound on first call by the
    delay-load helper instead of by the loader at start.

  delay_import.py uses --nm NM --out FILE.rsp --defs DIR/libX.a.def... --libs LIB.a...
    The linker options that keep the delay-load stub of every function of
    those libraries that LIB.a... call. GNU ld drops an import library
    member's code when nothing names its stub, as calls through
    __declspec(dllimport) do not; a delay-load member's pointer starts out
    at that code, so it must stay.
"""
import argparse
import os
import subprocess
import sys


def symbols(nm, archive, flag):
    out = subprocess.run([nm, flag, archive], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 2:
            yield fields[-2], fields[-1]


def exported_functions(nm, import_lib):
    """The functions of an i686 import library, as .def entries ("Name@N"
    for stdcall ones). Data exports are left out: the delay-load helper binds
    only functions, so a use of one fails the link plainly."""
    thunks, pointers = set(), set()
    for kind, symbol in symbols(nm, import_lib, "--defined-only"):
        if kind == "T" and symbol.startswith("_"):
            thunks.add(symbol[1:])
        elif kind == "I" and symbol.startswith("__imp__"):
            pointers.add(symbol[len("__imp__"):])
    return sorted(pointers & thunks)


def make_lib(args):
    functions = exported_functions(args.nm, args.import_lib)
    if not functions:
        sys.exit(f"no functions found in {args.import_lib}")
    definition = args.out + ".def"
    with open(definition, "w", encoding="ascii") as f:
        f.write(f"LIBRARY {args.dll}\nEXPORTS\n")
        f.writelines(f"  {name}\n" for name in functions)
    if os.path.exists(args.out):
        os.remove(args.out)
    # --kill-at: the library exports the plain names; the symbols keep @N.
    subprocess.run([args.dlltool, "--machine", "i386", "--kill-at", "--input-def", definition,
                    "--dllname", args.dll, "--output-delaylib", args.out], check=True)


def make_uses(args):
    delayed = set()
    for definition in args.defs:
        with open(definition, encoding="ascii") as f:
            delayed.update(line.strip() for line in f if line.startswith("  "))
    called = set()
    for lib in args.libs:
        for kind, symbol in symbols(args.nm, lib, "--undefined-only"):
            if kind == "U" and symbol.startswith("__imp__") and symbol[len("__imp__"):] in delayed:
                called.add(symbol[len("__imp__"):])
    with open(args.out, "w", encoding="ascii") as f:
        f.writelines(f"-Wl,-u,_{name}\n" for name in sorted(called))


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    lib = commands.add_parser("lib")
    lib.add_argument("--nm", required=True)
    lib.add_argument("--dlltool", required=True)
    lib.add_argument("--import-lib", required=True)
    lib.add_argument("--dll", required=True)
    lib.add_argument("--out", required=True)
    uses = commands.add_parser("uses")
    uses.add_argument("--nm", required=True)
    uses.add_argument("--out", required=True)
    uses.add_argument("--defs", nargs="+", required=True)
    uses.add_argument("--libs", nargs="+", required=True)
    args = parser.parse_args()
    make_lib(args) if args.command == "lib" else make_uses(args)


if __name__ == "__main__":
    main()
