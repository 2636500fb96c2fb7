"""The compressed bytes for fixed texts with the built-in assets. Stored data
depends on them, and every speed-up of the engine must leave them unchanged;
a change of the built-in assets changes them on purpose (update the table
then, and say so: data made before needs the old assets)."""

import hashlib
import random

import pytest
import tessik

from conftest import DEV_DIR


def synthetic_text(seed, n):
    r = random.Random(seed)
    words = ("the of and to a in that it was he his with is for The Of THE don't can't New York United States "
             "one of the as well as caf\u00e9 na\u00efve 2024 x_1 McDonald iPhone").split()
    seps = [" "] * 12 + ["\n", "  ", "\t", "\r\n", ", ", ". ", "! ", "\n\n"]
    return "".join(r.choice(words) + r.choice(seps) for _ in range(n))


def digest(text):
    packed = tessik.compress(text)
    assert tessik.decompress(packed) == text
    return hashlib.sha256(packed).hexdigest(), len(packed)


@pytest.mark.parametrize("seed, n, sha, size", [
    (1, 50, "55fc56124c3b3765146a9a1978c43936fb0fd46c703b6aad494154af24f2eb9d", 160),
    (2, 2000, "6fead28be465ed472f060cb5723569ce642439659184472f09652b194587e9a0", 3287),
    (3, 20000, "f46849a51f7fc9808d070d22449a982d9ee1895222ca2a822bc32fbccd034ce5", 27742),
])
def test_synthetic_texts(restore_engine, seed, n, sha, size):
    assert digest(synthetic_text(seed, n)) == (sha, size)


DEV_DIGESTS = {
    "en-dialogue-sgd-dev.txt": ("4a1fa741960203112853417c24ee73b7109a8e6fc505e57b6de43915c34caff2", 63924),
    "en-gutenberg-austen-pride-and-prejudice.txt":
        ("5267a90d7df084c860b8eb7e1205bdd5f9579a66d5acb0691def2050de9892e1", 184045),
    "en-gutenberg-stevenson-treasure-island.txt":
        ("7896da17431bd8444151c963e2f42a4907c81177777d3028ef001e17bf579778", 110504),
    "en-tech-debian-developers-reference.txt":
        ("e8efe95f0b6fc492d20d0e14c99b3aa6cf330f338630b43883fe96be7dbc9fcb", 84883),
    "en-web-ewt-dev.txt": ("d2b802003af40ddc5cd3856ddb03e04e5f30cc7bf6ab601f9a96c8fc22cc397a", 42091),
    "en-wikipedia-2015-AC-wiki_00-01.txt":
        ("ccd874825145d6630e064d0f227dd36b64a5f2520fc08c38ba1a7ff196100e30", 581420),
    "es-novel-galdos-tristana.txt": ("7b84092013f843d260c242c7548ec10c95cd2b337d4dfa884e7a8f8a7a45dc4c", 118619),
}


@pytest.mark.parametrize("name", sorted(DEV_DIGESTS))
def test_dev_files(restore_engine, name):
    path = DEV_DIR / name
    if not path.is_file():
        pytest.skip(f"{path} not found")
    assert digest(path.read_bytes().decode("utf-8")) == DEV_DIGESTS[name]
