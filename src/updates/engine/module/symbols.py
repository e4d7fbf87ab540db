#!/usr/bin/env python3
"""What the update engine's module needs from the program that opens it.

write MODULE NEEDS EXPORTS
    From the module's dynamic symbols: NEEDS, linker options (-u) that make a program pull in every function and
    object of our own code the module uses but does not hold; EXPORTS, a dynamic list of those and of the shared
    data the module holds a copy of too (template statics, function-local statics, type information), so that the
    program's single copy is the one both use.
check MODULE PROGRAM
    Fails when the program does not export every symbol of our own code the module needs.
"""
import subprocess
import sys


def dynamic_symbols(path, *options):
    out = subprocess.run(["nm", "-D", *options, path], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 2:
            yield fields[-2], fields[-1]


def needed(module):
    # Our own code is C++ without symbol versions; the system's libraries version theirs or are not C++.
    return sorted({name for kind, name in dynamic_symbols(module, "--undefined-only")
                   if kind == "U" and name.startswith("_Z") and "@" not in name})


def shared_data(module):
    # Weak and unique objects: one copy per process, wherever they are defined.
    return sorted({name for kind, name in dynamic_symbols(module, "--defined-only")
                   if kind in ("u", "V", "v") and "@" not in name})


def write(module, needs_path, exports_path):
    needs = needed(module)
    with open(needs_path, "w") as out:
        out.writelines(f"-u {name}\n" for name in needs)
    with open(exports_path, "w") as out:
        out.write("{\n")
        out.writelines(f"  {name};\n" for name in sorted(set(needs) | set(shared_data(module))))
        out.write("};\n")


def check(module, program):
    exported = {name for kind, name in dynamic_symbols(program, "--defined-only")}
    missing = [name for name in needed(module) if name not in exported]
    if missing:
        sys.stderr.write(f"{program} does not export what {module} needs:\n")
        sys.stderr.writelines(f"  {name}\n" for name in missing)
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "write":
        write(*sys.argv[2:])
        sys.exit(0)
    if len(sys.argv) == 4 and sys.argv[1] == "check":
        sys.exit(check(*sys.argv[2:]))
    sys.exit(__doc__)
