#!/usr/bin/env python3
"""Each source folder's files go into exactly one target.

Reads the build's compile_commands.json and, for every C++ source of src/ and actions/ compiled
there, the target it is compiled for (the object's folder, CMakeFiles/TARGET.dir/). A folder
whose sources are compiled for two targets, or a source compiled twice, fails the test.

    one-target-per-folder.py SOURCE_DIR BUILD_DIR
"""
import json
import os
import re
import sys

source_dir, build_dir = (os.path.realpath(p) for p in sys.argv[1:3])
with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
    commands = json.load(f)

object_folder = re.compile(r"CMakeFiles/([^/\s]+)\.dir/")
targets_of_folder = {}
targets_of_file = {}
for entry in commands:
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    relative = os.path.relpath(path, source_dir)
    if relative.startswith("..") or not relative.startswith(("src/", "actions/")):
        continue  # a generated source, a test, a benchmark or a fuzz target
    command = entry.get("command") or " ".join(entry.get("arguments", []))
    found = object_folder.search(entry.get("output", "") or command)
    if not found:
        sys.exit(f"{relative}: no target found in its compile command")
    target = found.group(1)
    targets_of_folder.setdefault(os.path.dirname(relative), set()).add(target)
    targets_of_file.setdefault(relative, []).append(target)

problems = []
for folder, targets in sorted(targets_of_folder.items()):
    if len(targets) != 1:
        problems.append(f"{folder}/: compiled for {len(targets)} targets: {', '.join(sorted(targets))}")
for path, targets in sorted(targets_of_file.items()):
    if len(targets) != 1:
        problems.append(f"{path}: compiled {len(targets)} times: {', '.join(sorted(targets))}")
# The check means something only when it saw the tree's folders.
for folder in ("src/core", "src/toolkit", "src/cli", "src/editor"):
    if folder not in targets_of_folder:
        problems.append(f"{folder}/: no source of it is in compile_commands.json")

for problem in problems:
    print(problem)
if problems:
    sys.exit(1)
for folder, targets in sorted(targets_of_folder.items()):
    print(f"{folder}/: {next(iter(targets))}")
