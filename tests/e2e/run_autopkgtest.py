"""Runs a source package's autopkgtests as autopkgtest does, without installing
anything on this machine:

    run_autopkgtest.py DIR     (the unsigned .changes of a full build, and its files)

It unpacks the source from the .dsc, reads debian/tests/control, and for each
test asks apt (simulating only) whether the machine already has every
dependency, those of the packages that "@" stands for included. Instead of
installing those packages, it unpacks them into a private root and runs the
test with that root first on PATH and XDG_DATA_DIRS, from the unpacked source,
with AUTOPKGTEST_TMP and AUTOPKGTEST_ARTIFACTS. A test passes on status 0 with
nothing on standard error (unless allow-stderr); skippable tests may skip
with 77; tests with a restriction not known here are skipped, as autopkgtest
skips what its testbed cannot give. Tests run as root here, as on a testbed
that runs them as its root user.
"""

import functools
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

KNOWN_RESTRICTIONS = {"allow-stderr", "skippable", "superficial", "needs-root", "flaky"}
SKIP_STATUS = 77
TIMEOUT = 900
# apt only simulates, without its lock or writing its caches.
APT_SIMULATE = ["apt-get", "--simulate", "--no-upgrade", "-o", "Debug::NoLocking=1", "-o", "Dir::Cache::pkgcache=",
                "-o", "Dir::Cache::srcpkgcache="]


def paragraphs(text: str) -> "list[dict[str, str]]":
    """The stanzas of a deb822 file (a control or .changes file), comments left out."""
    found, fields, name = [], {}, None
    for line in text.splitlines() + [""]:
        if line.startswith("#"):
            continue
        if not line.strip():
            if fields:
                found.append(fields)
            fields, name = {}, None
        elif line[0] in " \t" and name:
            fields[name] += "\n" + line.strip()
        else:
            name, _, value = line.partition(":")
            name = name.strip().lower()
            fields[name] = value.strip()
    return found


def split_list(value: str) -> "list[str]":
    return [item for item in re.split(r"[\s,]+", value) if item]


def packages_apt_would_install(simulation: str) -> "list[str]":
    return [line.split()[1] for line in simulation.splitlines() if line.startswith("Inst ")]


class Testbed:
    def __init__(self, changes: Path, work: Path):
        files = [line.split()[-1] for line in paragraphs(changes.read_text())[0]["files"].splitlines() if line]
        dsc = next(changes.parent / f for f in files if f.endswith(".dsc"))
        self.source = work / "source"
        subprocess.run(["dpkg-source", "-x", str(dsc), str(self.source)], check=True, capture_output=True)
        built = {re.match(r"[^_]+", f).group(0): changes.parent / f for f in files if f.endswith(".deb")}
        # "@": each binary package of the source, as its debian/control names them.
        control = paragraphs((self.source / "debian/control").read_text())
        self.debs = [built[p["package"]] for p in control[1:]]
        self.root = work / "root"
        for deb in self.debs:
            subprocess.run(["dpkg-deb", "--extract", str(deb), str(self.root)], check=True)
        self.work = work

    @functools.lru_cache(maxsize=None)
    def missing(self, depends: str) -> "list[str]":
        """What installing the test's dependencies would still bring in or fail on."""
        wanted, own = [], False
        for item in (i.strip() for i in depends.split(",")):
            if item == "@":
                own = True
            elif item.startswith("@"):
                raise SystemExit(f"run_autopkgtest: Depends {item} is not supported here")
            elif item:
                wanted.append(item)
        missing = []
        if own:
            missing += self.simulate(["install", *map(str, self.debs)], keep={p.name.split("_")[0] for p in self.debs})
        if wanted:
            missing += self.simulate(["satisfy", ", ".join(wanted)], keep=set())
        return missing

    @staticmethod
    def simulate(command: "list[str]", keep: "set[str]") -> "list[str]":
        done = subprocess.run(APT_SIMULATE + command, capture_output=True, text=True)
        if done.returncode != 0:
            # apt's own account: the unmet dependencies, then its error.
            said = [line.strip() for line in (done.stdout + done.stderr).splitlines()
                    if "Depends:" in line or line.startswith("E:")]
            return said or [f"apt-get {command[0]} failed ({done.returncode})"]
        return [name for name in packages_apt_would_install(done.stdout) if name not in keep]

    def run(self, name: str, argv: "list[str]", restrictions: "set[str]") -> str:
        tmp = Path(tempfile.mkdtemp(dir=self.work, prefix=f"{name}.tmp."))
        artifacts = Path(tempfile.mkdtemp(dir=self.work, prefix=f"{name}.artifacts."))
        env = dict(os.environ, AUTOPKGTEST_TMP=str(tmp), AUTOPKGTEST_ARTIFACTS=str(artifacts),
                   PATH=f"{self.root}/usr/bin:{self.root}/usr/sbin:{os.environ['PATH']}",
                   XDG_DATA_DIRS=f"{self.root}/usr/share:/usr/local/share:/usr/share")
        try:
            done = subprocess.run(argv, cwd=self.source, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            print(f"{name}: timed out after {TIMEOUT} s")
            return "FAIL"
        print(f"--- {name}: status {done.returncode}\n{done.stdout}", end="")
        if done.stderr:
            print(f"--- {name}: standard error\n{done.stderr}", end="")
        if done.returncode == SKIP_STATUS and "skippable" in restrictions:
            return "SKIP"
        if done.returncode != 0:
            return "FAIL"
        if done.stderr and "allow-stderr" not in restrictions:
            print(f"{name}: wrote to standard error without allow-stderr")
            return "FAIL"
        return "PASS"


def main(build_dir: Path) -> int:
    changes = sorted(build_dir.glob("*.changes"))
    if len(changes) != 1:
        raise SystemExit(f"run_autopkgtest: expected one .changes in {build_dir}, found {len(changes)}")
    results, commands = [], 0
    with tempfile.TemporaryDirectory(prefix="kelvo-autopkgtest.") as work:
        bed = Testbed(changes[0], Path(work))
        for stanza in paragraphs((bed.source / "debian/tests/control").read_text()):
            restrictions = set(split_list(stanza.get("restrictions", "")))
            if "test-command" in stanza:
                commands += 1
                tests = [(f"command{commands}", ["sh", "-ec", stanza["test-command"]])]
            else:
                directory = bed.source / stanza.get("tests-directory", "debian/tests")
                tests = [(name, [str(directory / name)]) for name in split_list(stanza["tests"])]
            unknown = restrictions - KNOWN_RESTRICTIONS
            missing = bed.missing(stanza.get("depends", "@"))
            for name, argv in tests:
                if unknown:
                    print(f"{name}: restrictions {sorted(unknown)} not available here")
                    results.append((name, "SKIP"))
                elif missing:
                    print(f"{name}: the test bed lacks {missing}")
                    results.append((name, "FAIL"))
                else:
                    results.append((name, bed.run(name, argv, restrictions)))
    for name, result in results:
        print(f"{name:30} {result}")
    ran = [result for _, result in results if result != "SKIP"]
    return 0 if ran and all(result == "PASS" for result in ran) else 1


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(f"usage: {sys.argv[0]} DIR  (the .changes of a full build, and its files)")
    sys.exit(main(Path(sys.argv[1])))
