"""run_autopkgtest.py itself, on a small source package made here: how it judges
each test as autopkgtest would, and that the package's files reach the test
through PATH and XDG_DATA_DIRS without being installed."""

import subprocess
import tempfile
import textwrap
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent

# Each a test of the fixture's debian/tests/control, run as command1, command2, ...
CASES = [  # (Test-Command, Depends, Restrictions, the verdict)
    ('fixture-hello && test -f "${XDG_DATA_DIRS%%:*}/fixture/data"', "@", "", "PASS"),
    ("test ! -e /usr/bin/fixture-hello", "@", "", "PASS"),   # unpacked, not installed
    ("exit 1", "@", "", "FAIL"),
    ("echo a warning >&2", "@", "", "FAIL"),
    ("echo a warning >&2", "@", "allow-stderr", "PASS"),
    ("exit 77", "@", "skippable", "SKIP"),
    ("exit 77", "@", "", "FAIL"),
    ("true", "@, coreutils", "", "PASS"),
    ("true", "@, no-such-package-anywhere", "", "FAIL"),
    ("true", "@", "isolation-machine", "SKIP"),   # a testbed this is not
]

CHANGELOG = """\
kelvo-fixture (1) bookworm; urgency=medium

  * Fixture.

 -- Radio Kelvo <redazione@radiokelvo.it>  Mon, 14 Dec 2026 12:00:00 +0000
"""
MAINTAINER = "Radio Kelvo <redazione@radiokelvo.it>"


def write(path: Path, text: str, mode: int = 0o644) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(mode)


def make_fixture(out: Path, cases) -> None:
    """A source package whose tests are `cases`, its binary package and a .changes naming both."""
    source = out / "kelvo-fixture-1"
    write(source / "debian/changelog", CHANGELOG)
    write(source / "debian/source/format", "3.0 (native)\n")
    write(source / "debian/control", f"Source: kelvo-fixture\nMaintainer: {MAINTAINER}\n\n"
                                     "Package: kelvo-fixture\nArchitecture: all\nDescription: fixture\n")
    write(source / "debian/tests/control", "\n".join(
        f"Test-Command: {command}\nDepends: {depends}\n" + (f"Restrictions: {restrictions}\n" if restrictions else "")
        for command, depends, restrictions, _ in cases))
    subprocess.run(["dpkg-source", "-b", source.name], cwd=out, check=True, capture_output=True)

    tree = out / "binary"
    write(tree / "DEBIAN/control", f"Package: kelvo-fixture\nVersion: 1\nArchitecture: all\n"
                                   f"Maintainer: {MAINTAINER}\nDescription: fixture\n")
    write(tree / "usr/bin/fixture-hello", "#!/bin/sh\necho hello\n", 0o755)
    write(tree / "usr/share/fixture/data", "data\n")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(tree), str(out / "kelvo-fixture_1_all.deb")],
                   check=True, capture_output=True)
    files = "".join(f" 0 0 misc optional {name}\n" for name in ["kelvo-fixture_1.dsc", "kelvo-fixture_1_all.deb"])
    write(out / "kelvo-fixture_1_all.changes", f"Format: 1.8\nSource: kelvo-fixture\nFiles:\n{files}")


def run(out: Path) -> "tuple[int, dict[str, str], str]":
    done = subprocess.run(["/usr/bin/python3", str(HERE / "run_autopkgtest.py"), str(out)],
                          capture_output=True, text=True, timeout=300)
    verdicts = {}
    for line in done.stdout.splitlines():
        words = line.split()
        if len(words) == 2 and words[1] in ("PASS", "FAIL", "SKIP"):
            verdicts[words[0]] = words[1]
    return done.returncode, verdicts, done.stdout + done.stderr


class RunAutopkgtestTest(unittest.TestCase):
    def test_each_test_judged_as_autopkgtest_would(self):
        with tempfile.TemporaryDirectory() as out:
            make_fixture(Path(out), CASES)
            status, verdicts, said = run(Path(out))
        self.assertEqual(verdicts, {f"command{n}": verdict for n, (*_, verdict) in enumerate(CASES, 1)}, said)
        self.assertEqual(status, 1, said)

    def test_passes_only_when_a_test_ran_and_none_failed(self):
        for cases, status in [([CASES[0], CASES[5]], 0), ([CASES[5], CASES[9]], 1)]:
            with self.subTest([verdict for *_, verdict in cases]), tempfile.TemporaryDirectory() as out:
                make_fixture(Path(out), cases)
                self.assertEqual(run(Path(out))[0], status)


if __name__ == "__main__":
    unittest.main()
