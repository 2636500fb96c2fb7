"""The compressed bytes for fixed texts with the built-in assets. Stored data
depends on them, and every speed-up of the engine must leave them unchanged;
a change of the built-in assets changes them on purpose (update the table
then, and say so: data made before needs the old assets). The excerpts in
tests/data/corpus pin every method and level in every clone; the
development corpus, where it lies beside the repository, pins more text."""

import hashlib
import random

import pytest
import tessik

from conftest import DATA_FILES, DEV_DIR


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


CONTEXT_DEV_DIGESTS = {
    "en-dialogue-sgd-dev.txt": ("5c8822abfd27e01524b7624c12ac1f7db6e11b641566143defa77d6160fe92dc", 51669),
    "en-gutenberg-austen-pride-and-prejudice.txt":
        ("f2ea039bdf0454c8d690334c4d001cac64940fd76fc6b8c59599be1dc32adda0", 149341),
    "en-gutenberg-stevenson-treasure-island.txt":
        ("85afd311f50c0471d6ba023838c2f09d4b8185ee551dca2821d0373605286174", 90884),
    "en-tech-debian-developers-reference.txt":
        ("630f24b44c6d3a0ac1e885e6b6a361b5b5ad1ced1207ef507d82043ec6feb77f", 71920),
    "en-web-ewt-dev.txt": ("4780b2e498ac38484b3073b9d34f1d347dd9f0b61eec7d621b36af7711269bab", 36822),
    "en-wikipedia-2015-AC-wiki_00-01.txt":
        ("215d808fe60177e02fb6a7d4b04b97296dafe1fd69d6a03b149e0eeac87da882", 527640),
    "es-novel-galdos-tristana.txt": ("b409f258c72ef16ac0a5b195bb98925c137c4e384bb19d64c21437c8bdf6aeef", 104513),
}
# The first 300 lines of the dialogue file, each compressed alone by the
# context method: the SHA-256 of their streams one after another.
CONTEXT_DEV_LINES_DIGEST = "0526d8d0314ca3f993bfbeb96d38aa96628a2092d2917252ad8342c1c28d6dd9"

# The development corpus lies beside the repository only in some places (a
# clean clone has none), so these cases exist only where its files do: the
# vendored excerpts below pin every method and level in every clone, these
# pin more text where there is more.
DEV_CASES = [(method, name) for method, table in (("classic", DEV_DIGESTS), ("context", CONTEXT_DEV_DIGESTS))
             for name in sorted(table) if (DEV_DIR / name).is_file()]

if DEV_CASES:
    @pytest.mark.parametrize("method, name", DEV_CASES)
    def test_dev_files(restore_engine, method, name):
        raw = (DEV_DIR / name).read_bytes()
        if method == "classic":
            assert digest(raw.decode("utf-8")) == DEV_DIGESTS[name]
        else:
            packed = tessik.Codec(method=method).compress(raw)
            assert (hashlib.sha256(packed).hexdigest(), len(packed)) == CONTEXT_DEV_DIGESTS[name]

if (DEV_DIR / "en-dialogue-sgd-dev.txt").is_file():
    def test_dev_lines_each_alone():
        assert lines_digest("context", DEV_DIR / "en-dialogue-sgd-dev.txt")[0] == CONTEXT_DEV_LINES_DIGEST


def lines_digest(method, path, count=300):
    """The SHA-256 of the first `count` lines of a file, each compressed alone, and their total size."""
    codec = tessik.Codec(method=method)
    whole = hashlib.sha256()
    size = 0
    for line in path.read_text(encoding="utf-8").splitlines()[:count]:
        packed = codec.compress(line)
        assert codec.decompress(packed) == line
        whole.update(packed)
        size += len(packed)
    return whole.hexdigest(), size


# The vendored excerpts (tests/data/SOURCES.md), each compressed alone: the
# SHA-256 of their streams one after another, in file name order, and their
# total size, per method and level (the context method has no levels).
CORPUS_FILES = ["de-novel-goethe-werther.txt", "en-dialogue-sgd-train-part1.txt", "en-novel-austen-emma.txt",
                "en-web-ewt-train.txt", "en-wikipedia-2015-AB-wiki_00.txt", "es-novel-galdos-misericordia.txt",
                "fr-novel-verne-deuxansvacances.txt"]
CORPUS_DIGESTS = {
    ("classic", 1): ("f5968225ac02f2afef222d9c256a699a76c31aa6bda1a0af9d3ec307734e4861", 92894),
    ("classic", 2): ("6818310fe10f78ded07099b20d6da0ff5cfa41c46d691119267ad3590ab1f495", 90111),
    ("classic", 3): ("fb8333501873200ef5b8acbef00de06e4499500e1dfbef8d2968aba4e45f25a9", 89933),
    ("classic", 4): ("9136696aff38f6b48a6e10390a48b6121e14c580bd6558c78c7eb30c819437c3", 89776),
    ("classic", 5): ("5e949e2cca38c35bb2139f1dc8095ca7b780e985e25418b1d110282db56c04a1", 89710),
    ("classic", 6): ("2e5eaf08e0b0ef5655583decd335aa3e36b7fa76886b3959e5224c48abf228e8", 89808),
    ("classic", 7): ("586a663b237956a19da1cefbda5826fed080cb2fb77cf64d20467feb0616cc46", 89650),
    ("classic", 8): ("4d9a45b12fb4f5d9865f201fb55c1f0dad31d63838987fc869a55098410a54fc", 89528),
    ("classic", 9): ("cf72c7d60c361d578ad189f4f6e146c7a7a4f3d6d3d37a8d91040a2a1ba1fcb3", 89455),
    ("context", None): ("61f566b4119c3fdaaf03c43f89c77bf0850dd463dc3354996a96e2b602ed8256", 77892),
}


def test_vendored_corpus_is_complete():
    assert [p.name for p in DATA_FILES] == CORPUS_FILES


@pytest.mark.parametrize("method, level", sorted(CORPUS_DIGESTS, key=str), ids=lambda v: str(v))
def test_vendored_corpus(method, level):
    codec = tessik.Codec(method=method)
    whole = hashlib.sha256()
    sizes = {}
    for path in DATA_FILES:
        text = path.read_text(encoding="utf-8")
        packed = codec.compress(text, level=level)
        assert codec.decompress(packed) == text, path.name
        whole.update(packed)
        sizes[path.name] = len(packed)
    # The sizes per file say which text changed, when one did.
    assert (whole.hexdigest(), sum(sizes.values())) == CORPUS_DIGESTS[method, level], sizes


# Short texts each compressed alone (chat turns, messages): the first 300
# lines of the vendored dialogue excerpt, per method.
LINES_DIGESTS = {
    "classic": ("c4f3d7944cd80a595c9f4a37489fbc9bb3d827ecea2d2668b3e8cfa84df644ec", 8660),
    "context": ("85219fe1a77bd788d06013d86b72274bcfb82a78fa4eb4b75d13b09057ff16e8", 3902),
}


@pytest.mark.parametrize("method", sorted(LINES_DIGESTS))
def test_vendored_lines_each_alone(method):
    path = DATA_FILES[0].parent / "en-dialogue-sgd-train-part1.txt"
    assert lines_digest(method, path) == LINES_DIGESTS[method]
