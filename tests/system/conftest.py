"""pytest fixtures shared by the system tests: a fresh sandbox per test."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sandbox"))

from sandbox import Sandbox  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "peers: tests of the test peers themselves (emulators, load tools), not of the daemon; "
        "CI runs them once, with the normal build",
    )


@pytest.fixture
def sandbox():
    with Sandbox() as sb:
        yield sb
        # A sanitizer report from any daemon run fails the test.
        reports = [r for d in sb.daemons for r in d.sanitizer_reports()]
        for d in sb.daemons:
            d.stop()
        reports += [r for d in sb.daemons for r in d.sanitizer_reports()]
        assert not reports, "sanitizer report from HUB_core:\n" + "\n".join(reports)


@pytest.fixture
def make_sandbox():
    """For tests that need a differently wired board (e.g. eth1 without address)."""
    made = []

    def make(**kw):
        sb = Sandbox(**kw)
        sb.__enter__()
        made.append(sb)
        return sb

    yield make
    for sb in made:
        sb.__exit__(None, None, None)
