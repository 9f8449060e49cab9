#!/usr/bin/env python3
"""Builds and runs the README's C and C++ examples, and its command-line example, as written.

usage: readme_examples.py README CC CXX INCLUDE_DIR LIBRARY BUILD_DIR SOURCE_DIR [CFLAGS CXXFLAGS]

Every ```c or ```cpp block with a main() is compiled against the library and run; every ```sh
block with a command that starts with build/tools/ is run from SOURCE_DIR with build/ meaning
BUILD_DIR. Each must exit 0 and print something. CFLAGS and CXXFLAGS are the build's own
(a sanitized library needs its sanitizers at the link).
"""
import pathlib
import shlex
import re
import subprocess
import sys
import tempfile


def main():
    readme, cc, cxx, include, library, build, source = sys.argv[1:8]
    cflags, cxxflags = (shlex.split(f) for f in (sys.argv[8:10] + ["", ""])[:2])
    text = pathlib.Path(readme).read_text()
    blocks = re.findall(r"```(\w+)\n(.*?)```", text, re.S)
    ran = 0
    with tempfile.TemporaryDirectory() as tmp:
        for i, (lang, code) in enumerate(blocks):
            if lang in ("c", "cpp") and "main(" in code:
                src = pathlib.Path(tmp, f"example{i}.{lang}")
                src.write_text(code)
                exe = pathlib.Path(tmp, f"example{i}")
                compiler = [cc, *cflags, "-std=c99"] if lang == "c" else [cxx, *cxxflags, "-std=c++20"]
                subprocess.run(compiler + ["-Wall", "-Werror", "-I", include, str(src), library,
                                           "-lm", "-o", str(exe)], check=True)
                out = subprocess.run([str(exe)], check=True, capture_output=True, text=True)
            elif lang == "sh" and any(l.startswith("build/tools/") for l in code.splitlines()):
                tools = set(re.findall(r"^build/tools/(\S+)", code, re.M))
                missing = [t for t in tools if not pathlib.Path(build, "tools", t).exists()]
                if missing:  # a part this build left out (its dependencies are missing)
                    print(f"block {i} ({lang}) not run: no {', '.join(missing)} in this build")
                    continue
                command = code.replace("build/", build.rstrip("/") + "/")
                out = subprocess.run(["sh", "-ec", command], cwd=source, check=True,
                                     capture_output=True, text=True)
            else:
                continue
            if not out.stdout.strip():
                sys.exit(f"README block {i} ({lang}) printed nothing")
            print(f"block {i} ({lang}):\n{out.stdout}")
            ran += 1
    if ran == 0:
        sys.exit("no runnable example found in the README")


if __name__ == "__main__":
    main()
