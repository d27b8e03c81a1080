#!/usr/bin/env python3
"""Fails when a script or test runs a program that no package in deps/ provides.

A fresh Debian machine has only the essential packages and what
scripts/install-deps.sh installs from deps/. Every program the scripts, the
sandbox, the system tests and the benchmarks start must therefore come from
an essential package or from one listed in deps/; otherwise the suite passes
here and fails on the next new machine.

Programs are found in two ways:
- Python: the first string of an argument list given to a process runner
  (subprocess.run/Popen/check_output/check_call/call, the sandbox's run_in,
  run_in_gateway, spawn, popen helpers), and the first string of any list
  literal that names an installed program;
- shell scripts: the first word of each command that names an installed
  program.
Each program is looked up on PATH and its file with `dpkg -S`. A program a
runner starts that is not installed at all is reported too. The project's
own programs (built from tools/, HUB_core) and the sandbox's recording
stand-ins are skipped.
"""
import pathlib
import re
import shutil
import subprocess
import sys

TOP = pathlib.Path(__file__).resolve().parent.parent
SEARCH = ["scripts", "tests", "bench", "tools", ".ci"]
RUNNER = re.compile(
    r"\b(?:run|Popen|check_output|check_call|call|run_in|run_in_gateway|run_in_ns|spawn|popen|start_process)"
    r"\(\s*(?:[A-Za-z_][\w.]*\s*,\s*|\"[^\"]*\"\s*,\s*)?\[\s*[\"']([^\"']+)[\"']"
)
LIST_HEAD = re.compile(r"\[\s*[\"']([A-Za-z0-9_./+-]+)[\"']\s*,")
SHELL_WORD = re.compile(r"(?:^|[;&|(]|\$\(|\bthen\b|\bdo\b|\belse\b)\s*(?:sudo\s+|exec\s+|nice\s+|timeout\s+\S+\s+)?([A-Za-z0-9_./+-]+)")
# The search path of a fresh machine: what a developer's own PATH adds
# (language version managers, ~/bin) is not there.
FRESH_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
NAME = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9_.+-]*$|^/[A-Za-z0-9_./+-]+$")


def listed_packages():
    wanted = set()
    for f in (TOP / "deps").glob("*.txt"):
        for line in f.read_text().splitlines():
            line = line.split("#", 1)[0].strip()
            if line:
                wanted.add(line)
    return wanted


def own_programs():
    names = {"HUB_core"}
    tools = TOP / "tools"
    if tools.is_dir():
        names |= {p.name for p in tools.iterdir() if p.is_dir()}
    sandbox = TOP / "tests" / "sandbox"
    text = (sandbox / "sandbox.py").read_text() if (sandbox / "sandbox.py").exists() else ""
    m = re.search(r"STANDINS = \{(.*?)\n\}", text, re.S)
    if m:
        names |= set(re.findall(r'"([^"]+)"', m.group(1)))
    return names


def package_of(path):
    candidates = [path, str(pathlib.Path(path).resolve())]
    for p in list(candidates):
        # Debian 12 merges /bin into /usr/bin; dpkg knows whichever path the package ships.
        candidates.append(p[4:] if p.startswith("/usr/") else "/usr" + p)
    for p in candidates:
        r = subprocess.run(["dpkg", "-S", p], capture_output=True, text=True)
        for line in r.stdout.splitlines() if r.returncode == 0 else []:
            if not line.startswith("diversion by"):
                return line.split(":", 1)[0].split(",")[0].strip()
    return None


def base_system(package):
    """Essential and required packages are on every Debian system."""
    r = subprocess.run(["dpkg-query", "-W", "-f=${Essential} ${Priority}", package], capture_output=True, text=True)
    essential, _, priority = r.stdout.strip().partition(" ")
    return essential == "yes" or priority == "required"


def with_dependencies(packages):
    """The listed packages and everything installing them pulls in."""
    found = set(packages)
    todo = list(packages)
    while todo:
        r = subprocess.run(["dpkg-query", "-W", "-f=${Depends}, ${Pre-Depends}", todo.pop()],
                           capture_output=True, text=True)
        for part in re.split(r"[,|]", r.stdout):
            name = part.strip().split(" ", 1)[0].split(":", 1)[0]
            if name and name not in found:
                found.add(name)
                todo.append(name)
    return found


def uses():
    """(program, file, line, from_runner) for every program start found."""
    for folder in SEARCH:
        base = TOP / folder
        if not base.exists():
            continue
        for path in sorted(base.rglob("*")):
            if not path.is_file() or "corpus" in path.parts or "fixtures" in path.parts:
                continue
            is_py = path.suffix == ".py"
            is_sh = path.suffix == ".sh" or path.name == "run" or (
                not path.suffix and path.read_bytes()[:64].startswith(b"#!") and b"sh" in path.read_bytes()[:64]
            )
            if not (is_py or is_sh):
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                stripped = line.strip()
                if stripped.startswith("#"):
                    continue
                if is_py:
                    runner = {m.group(1) for m in RUNNER.finditer(line)}
                    for prog in runner:
                        yield prog, path, number, True
                    for m in LIST_HEAD.finditer(line):
                        if m.group(1) not in runner:
                            yield m.group(1), path, number, False
                else:
                    for m in SHELL_WORD.finditer(line):
                        yield m.group(1), path, number, False


def main():
    wanted = with_dependencies(listed_packages())
    own = own_programs()
    problems = []
    seen = {}
    for prog, path, number, from_runner in uses():
        if not NAME.match(prog) or prog.startswith("-"):
            continue
        base = prog.rsplit("/", 1)[-1]
        if base in own or prog in own:
            continue
        where = f"{path.relative_to(TOP)}:{number}"
        if prog not in seen:
            found = prog if prog.startswith("/") and pathlib.Path(prog).exists() else shutil.which(prog, path=FRESH_PATH)
            if found is None:
                seen[prog] = ("missing", None)
            else:
                pkg = package_of(found)
                if pkg is None:
                    seen[prog] = ("unpackaged", found)
                elif pkg in wanted or base_system(pkg):
                    seen[prog] = ("ok", pkg)
                else:
                    seen[prog] = ("unlisted", pkg)
        state, detail = seen[prog]
        if state == "missing" and from_runner:
            problems.append(f"{where}: runs '{prog}', which is not installed; add its package to deps/")
        elif state == "unlisted":
            problems.append(f"{where}: runs '{prog}' from package '{detail}', which deps/ does not list")
        elif state == "unpackaged" and from_runner:
            problems.append(f"{where}: runs '{prog}' ({detail}), which no Debian package provides")
    for p in problems:
        print(p)
    checked = [p for p, (s, _) in seen.items() if s == "ok"]
    if problems:
        print(f"deps check: {len(problems)} program start(s) not covered by deps/")
        return 1
    print(f"deps check: every program started is provided by deps/ or an essential package ({len(checked)} programs)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
