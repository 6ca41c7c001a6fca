import os
import pathlib

import pytest

import ndx

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures"


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "t.ndx")


@pytest.fixture
def fixtures():
    return FIXTURES
