"""The built-in word list and router state: the figures the module reports,
the rules the word list follows, and the bounds of the trained matrix."""

import json
import re

import pytest
import tessik

from conftest import REPO_ROOT

WORDLIST = REPO_ROOT / "assets" / "wordlist.txt"
ROUTER = REPO_ROOT / "assets" / "router_state.json"

COMMON_WORDS = ("the be to of and a in that have i it for not on with he as you do at this but his by from "
                "they we say her she or an will my one all would there their what").split()
COMMON_AFFIXES = "ing ed ly tion ment ness able ible ous ist ism ity ers est pre pro dis mis un re".split()
FIXED_PHRASES = ["of the", "in the", "to the", "on the", "and the", "for the", "to be", "it is", "that the",
                 "with the", "at the", "by the", "from the", "this is", "will be", "he is", "she is", "new york",
                 "united states", "one of", "out of", "as a", "in a", "for a", "to a", "with a", "of his",
                 "in his", "to his", "and his", "for his", "he has", "has been", "have been",
                 "robert audley", "john saltram", "guy darrell"]


@pytest.fixture(scope="module")
def entries():
    if not WORDLIST.is_file():
        pytest.skip("assets/ not found next to the tests")
    data = WORDLIST.read_bytes()
    assert not data.endswith(b"\n")
    return data.decode("ascii").split("\n")


def test_init_reports_the_built_in_vocabulary(capfd):
    tessik.init(quiet=False)
    err = capfd.readouterr().err
    assert "Loaded 63010 unique tokens (including N-Grams).\n" in err
    assert "Experts: 32 | Capacity/Exp: 1970\n" in err


def test_word_list_rules(entries):
    assert len(entries) == 62971
    assert len(set(entries)) == len(entries)
    assert all(len(e) <= 32 for e in entries)
    multi = [i for i, e in enumerate(entries) if " " in e]
    assert multi == list(range(5037, 5088))
    for i, e in enumerate(entries):
        pattern = r"[a-z']+( [a-z']+)+" if i in range(5037, 5088) else r"[a-z]+"
        assert re.fullmatch(pattern, e), (i, e)
    assert sum("'" in e for e in entries) == 2
    block = set(entries[5037:5088])
    assert {"hello world", "united states", "one of the", "as well as", "i don't know", "in front of"} <= block
    present = set(entries)
    assert set(COMMON_WORDS) <= present
    assert [a for a in COMMON_AFFIXES if a not in present] == ["ible", "ity", "ers"]
    assert [p for p in FIXED_PHRASES if p in present] == ["united states"]
    assert entries[:12] == ["the", "of", "and", "to", "a", "in", "that", "i", "was", "he", "his", "with"]
    table_rows = set(COMMON_WORDS) | set(COMMON_AFFIXES) | set(FIXED_PHRASES)
    assert [e for e in entries if e not in table_rows][:3] == ["was", "is", "had"]


def test_router_state_bounds():
    if not ROUTER.is_file():
        pytest.skip("assets/ not found next to the tests")
    matrix = json.loads(ROUTER.read_text())
    assert len(matrix) == 32 and all(len(block) == 32 for block in matrix)
    rows = [row for block in matrix for row in block]
    assert all(len(row) == 32 and min(row) >= 1 and sum(row) <= 1024 for row in rows)
    assert any(sum(row) > 32 for row in rows)  # trained, not all ones


def test_module_embeds_the_asset_files(restore_engine):
    text = "It was the best of times, it was the worst of times; Mr. Darcy said so. " * 3
    tessik.init()
    built_in = tessik.compress(text)
    tessik.init(str(WORDLIST), str(ROUTER))
    assert tessik.compress(text) == built_in
