"""Shared fixtures of the Python tests: where the programs under test are."""
import os
import pathlib

import pytest


def _path(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set; run the Python tests through ctest")
    return pathlib.Path(value)


@pytest.fixture(scope="session")
def fennick_cli():
    return _path("FENNICK_CLI")


@pytest.fixture(scope="session")
def ecusim():
    return _path("FENNICK_ECUSIM")


@pytest.fixture(scope="session")
def examples():
    return _path("FENNICK_EXAMPLES")


@pytest.fixture(scope="session")
def build_dir():
    return _path("FENNICK_BUILD")
