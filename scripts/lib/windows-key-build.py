#!/usr/bin/env python3
"""The Windows launcher with a test updater key, at the versions given, from a built Windows tree.

    windows-key-build.py TREE OUT PUBLIC_KEY VERSION...    (prints one program path per version)

Only the sources that read the key or the version are compiled again, with the tree's own
commands, against a build_config.h that carries them; the version resources are made again from
packaging/windows/resources.rc.in; everything else is the tree's own objects and archives (with
the replaced objects taken out, so nothing of the tree's copy can be linked by accident), linked
with the tree's own link command. A second whole tree would cost the shared machine many minutes
for each version; this is a few compiles. Ninja (OUT/build.ninja) keeps it incremental.
"""
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
# Read the key only: compiled once for all versions.
KEY_SOURCES = ["src/services/auto_updater.cpp"]
# Read the version: compiled once per version.
VERSION_SOURCES = [
    "src/shell/headless/cli.cpp",
    "src/shell/headless/headless_shell.cpp",
    "src/shell/webview2/webview2_shell.cpp",
]
# The archive each of them lives in, as the tree's link command names it.
ARCHIVES = {"libduskvale_core.a": ["auto_updater.cpp.obj", "cli.cpp.obj", "headless_shell.cpp.obj"],
            "libduskvale_webview2.a": ["webview2_shell.cpp.obj"]}
PROGRAM = "duskvale-launcher.exe"


def fail(text):
    print(f"windows-key-build: {text}", file=sys.stderr)
    sys.exit(1)


def ninja_escape(text):
    return text.replace("$", "$$").replace(" ", "$ ").replace(":", "$:")


def value(command):
    """The cmd line of a build statement."""
    return "  cmd = " + command.replace("$", "$$")


def write_if_changed(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def tree_commands(tree, target):
    out = subprocess.run(["ninja", "-C", str(tree), "-t", "commands", target], check=True,
                         capture_output=True, text=True).stdout
    return out.splitlines()


def main():
    if len(sys.argv) < 5:
        fail("usage: windows-key-build.py TREE OUT PUBLIC_KEY VERSION...")
    tree = pathlib.Path(sys.argv[1]).resolve()
    out = pathlib.Path(sys.argv[2]).resolve()
    key, versions = sys.argv[3], sys.argv[4:]
    if not (tree / PROGRAM).exists():
        fail(f"{tree / PROGRAM} is missing (cmake --build --preset windows --target duskvale-launcher)")

    # The program's own compiles (the core library, the window backend, main.cpp).
    entries = {pathlib.Path(e["file"]).resolve().relative_to(ROOT).as_posix(): e
               for e in json.load(open(tree / "compile_commands.json"))
               if re.search(r"\b(duskvale_core|duskvale_webview2|duskvale-launcher)\.dir/", e["command"])}
    # A new reader of the key or the version must be added above, or the "newer" program would
    # be partly the older one.
    program_sources = [s for s in entries if s.startswith("src/")]
    readers = sorted(s for s in program_sources
                     if re.search(r"\bbuild::k(AppVersion|UpdaterPublicKey)\b", (ROOT / s).read_text()))
    if readers != sorted(KEY_SOURCES + VERSION_SOURCES):
        fail(f"the sources that read the key or the version are {readers}; update this script")

    config = (tree / "generated" / "build_config.h").read_text()

    def config_with(version):
        text = re.sub(r'kAppVersion = ".*";', f'kAppVersion = "{version}";', config)
        return re.sub(r'kUpdaterPublicKey = ".*";', f'kUpdaterPublicKey = "{key}";', text)

    def compile_command(source, generated, obj):
        args = shlex.split(entries[source]["command"])
        i = args.index("-o")
        args[i + 1] = obj
        generated_tree = f"-I{tree}/generated"
        if generated_tree not in args:
            fail(f"the command for {source} does not name {tree}/generated")
        j = args.index(generated_tree)
        args[j:j + 1] = [f"-I{generated}", generated_tree]
        args[1:1] = ["-MD", "-MF", f"{obj}.d"]
        launcher = ["ccache"] if shutil.which("ccache") else []
        return shlex.join(launcher + args)

    rules = ["# Written by scripts/lib/windows-key-build.py; written again at every run.",
             "rule run", "  command = $cmd", "  description = $desc",
             "rule cxx", "  command = $cmd", "  depfile = $out.d", "  deps = gcc",
             "  description = compiling $out", ""]
    lines = []
    common = out / "common"
    write_if_changed(common / "generated" / "build_config.h", config_with("0.0.0"))

    def object_for(source, folder):
        obj = folder / (pathlib.Path(source).name + ".obj")
        lines.append(f"build {ninja_escape(str(obj))}: cxx {ninja_escape(str(ROOT / source))}")
        lines.append(value(f"cd {shlex.quote(str(tree))} && "
                           f"{compile_command(source, folder / 'generated', str(obj))}"))
        return obj

    key_objects = [object_for(s, common) for s in KEY_SOURCES]

    archives = []
    for name, members in ARCHIVES.items():
        copy = common / name
        source = tree / name
        listed = subprocess.run(["x86_64-w64-mingw32-ar", "t", str(source)], check=True,
                                capture_output=True, text=True).stdout.split()
        for m in members:
            if listed.count(m) != 1:
                fail(f"{name} holds {listed.count(m)} members named {m}, expected one")
        cmd = (f"cp {shlex.quote(str(source))} {shlex.quote(str(copy))}.new && "
               f"x86_64-w64-mingw32-ar d {shlex.quote(str(copy))}.new {' '.join(members)} && "
               f"mv {shlex.quote(str(copy))}.new {shlex.quote(str(copy))}")
        lines.append(f"build {ninja_escape(str(copy))}: run {ninja_escape(str(source))}")
        lines.append(value(cmd))
        lines.append(f"  desc = {name} without the replaced objects")
        archives.append((name, copy))

    link = [c for c in tree_commands(tree, PROGRAM) if f"-o {PROGRAM}" in c]
    rc = [c for c in tree_commands(tree, PROGRAM) if "windres" in c and "resources.rc" in c]
    if len(link) != 1 or len(rc) != 1:
        fail("the tree's link or resource command was not found")
    link_args = shlex.split(link[0].split("&&")[1])
    rc_args = shlex.split(rc[0])
    tree_res = next(a for a in link_args if a.endswith("resources.rc.res"))
    main_obj = next(a for a in link_args if a.endswith("main.cpp.obj"))
    rc_template = (ROOT / "packaging/windows/resources.rc.in").read_text()

    programs = []
    for version in versions:
        folder = out / version
        write_if_changed(folder / "generated" / "build_config.h", config_with(version))
        objects = [object_for(s, folder) for s in VERSION_SOURCES]
        numeric = re.sub(r"[-+].*", "", version)
        rc_text = (rc_template.replace("@DV_VERSION_COMMAS@", numeric.replace(".", ","))
                   .replace("@DV_VERSION@", version)
                   .replace("@DV_MANIFEST@", str(ROOT / "packaging/windows/duskvale-launcher.manifest"))
                   .replace("@DV_ICON@", str(tree / "generated" / "duskvale.ico")))
        write_if_changed(folder / "generated" / "resources.rc", rc_text)
        res = folder / "resources.rc.res"
        args = [str(folder / "generated" / "resources.rc") if a.endswith("generated/resources.rc")
                else str(res) if a.endswith("resources.rc.res") else a for a in rc_args]
        lines.append(f"build {ninja_escape(str(res))}: run {ninja_escape(str(folder / 'generated' / 'resources.rc'))}")
        lines.append(value(f"cd {shlex.quote(str(tree))} && {shlex.join(args)}"))
        lines.append(f"  desc = resources of {version}")

        program = folder / PROGRAM
        args = []
        for a in link_args:
            if a == main_obj:
                args += [a] + [str(o) for o in key_objects + objects]
            elif a == tree_res:
                args.append(str(res))
            elif a == PROGRAM:
                args.append(str(program))
            elif a.startswith("-Wl,--out-implib,"):
                continue
            else:
                args.append(next((str(c) for n, c in archives if a == n), a))
        inputs = [str(tree / main_obj), str(res)] + [str(o) for o in key_objects + objects] + \
                 [str(c) for _, c in archives]
        lines.append(f"build {ninja_escape(str(program))}: run {' '.join(ninja_escape(i) for i in inputs)}")
        lines.append(value(f"cd {shlex.quote(str(tree))} && {shlex.join(args)}"))
        lines.append(f"  desc = linking {program}")
        # The WebView2 loader beside the program, as in the tree.
        loader = folder / "WebView2Loader.dll"
        lines.append(f"build {ninja_escape(str(loader))}: run {ninja_escape(str(tree / 'WebView2Loader.dll'))}")
        lines.append(value(f"cp {shlex.quote(str(tree / 'WebView2Loader.dll'))} {shlex.quote(str(loader))}"))
        lines.append("  desc = WebView2Loader.dll")
        programs.append(program)

    write_if_changed(out / "build.ninja", "\n".join(rules + lines) + "\n")
    jobs = os.environ.get("DV_JOBS", "2")
    result = subprocess.run(["ninja", "-C", str(out), "-j", jobs], stdout=sys.stderr)
    if result.returncode != 0:
        fail("the build failed")
    for p in programs:
        print(p)


if __name__ == "__main__":
    main()
