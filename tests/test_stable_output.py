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
    "en-dialogue-sgd-dev.txt": ("2111841782784289d6b5ca8ac733faf965b4332cfeee130ceef21616de8efd1a", 63933),
    "en-gutenberg-austen-pride-and-prejudice.txt":
        ("cf08eac0a48f41638ee3ddb861a0e9801de01cf0e71ff781a2b669734606fff2", 184040),
    "en-gutenberg-stevenson-treasure-island.txt":
        ("5e25a51e9e198dd40abff609a1848574120a3b85dd0f9728a8221b847c51017c", 110502),
    "en-tech-debian-developers-reference.txt":
        ("d34232f90a133b87fde910b9b0f1cb5efb7ca123f27e517f3466e3d51a924d65", 84893),
    "en-web-ewt-dev.txt": ("3253bbcf1f56b758067026aa145e1005b61bf07a568c2e49aec73e20abae016b", 42110),
    "en-wikipedia-2015-AC-wiki_00-01.txt":
        ("afbc33cfacca90ee56332353f2f4ee40a87f8f52495482405dd65eeec49c797d", 581386),
    "es-novel-galdos-tristana.txt": ("8cb60682286635d8ade014d5ba5a4bd84311704a743d3547669809f4c493c7fa", 118700),
}


@pytest.mark.parametrize("name", sorted(DEV_DIGESTS))
def test_dev_files(restore_engine, name):
    path = DEV_DIR / name
    if not path.is_file():
        pytest.skip(f"{path} not found")
    assert digest(path.read_bytes().decode("utf-8")) == DEV_DIGESTS[name]
