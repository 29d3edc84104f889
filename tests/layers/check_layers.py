#!/usr/bin/env python3
"""Fails when a source file includes a module above its own: the modules of src/ form layers, each may include
itself and the layers below it only. A new module must be given its layer here (an unknown folder fails too).

Usage: check_layers.py SOURCE-ROOT
"""
import pathlib
import re
import sys

# Lowest first. A module may include the modules listed before it, never one after it.
LAYERS = [
    "util",
    "platform",
    "api",
    "lkgc",
    "n3",
    "singbox",
    "secrets",
    "telemetry",
    "postconnect",
    "connectflow",
    "tray",
    "update",
    "app",
    "shell",
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.MULTILINE)


def main() -> int:
    root = pathlib.Path(sys.argv[1]) / "src"
    rank = {name: i for i, name in enumerate(LAYERS)}
    faults = []
    for module in sorted(p for p in root.iterdir() if p.is_dir()):
        if module.name not in rank:
            faults.append(f"src/{module.name}: a module without a layer (add it to LAYERS in {__file__})")
            continue
        for source in sorted(module.rglob("*")):
            if source.suffix not in (".h", ".cpp"):
                continue
            for target in INCLUDE.findall(source.read_text(encoding="utf-8")):
                if target in rank and rank[target] > rank[module.name]:
                    faults.append(f"{source.relative_to(root.parent)}: includes {target}/, a layer above {module.name}/")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) up the layers; the order, lowest first: {' < '.join(LAYERS)}")
        return 1
    print(f"no include runs up the layers ({' < '.join(LAYERS)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
