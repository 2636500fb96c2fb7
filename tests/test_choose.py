"""The method a block is coded with when the user names none (tessik._choose)."""

import random

import pytest
from hypothesis import given, strategies as st

import tessik
from tessik import _choose
from tessik.constants import DEFAULT_LEVEL, LEVELS
from conftest import DEV_DIR, DEV_FILES

CODECS = {m: tessik.Codec(method=m) for m in ("classic", "context", "word", "mix")}
KINDS_DIR = DEV_DIR.parent / "kinds"

PROSE = (
    "It was late in the afternoon when the carriage stopped at the gate, and the old man who kept "
    "the lodge came out slowly to open it. She had not written to say that she was coming; she had "
    "hardly known it herself until the morning, when the letter from her brother lay beside her "
    "plate and she read it twice without a word. Now the house stood before her, larger than she "
    "remembered and a good deal quieter, with the blinds drawn in the rooms that faced the lawn. "
)


def english(size: int) -> bytes:
    rng = random.Random(1)
    sentences = [s.strip() + "." for s in PROSE.split(".") if s.strip()]
    out, length = [], 0
    while length < size:
        out.append(" ".join(rng.sample(sentences, 3)) + ("\n\n" if rng.random() < 0.2 else " "))
        length += len(out[-1])
    return "".join(out).encode()[:size]


def chinese(size: int) -> bytes:
    rng = random.Random(2)
    chars = ("的一是不了人我在有他这为之大来以个中上们到说国和地也子时道出而要于就下得可你年生自会那后能对着事其里"
             "所去行过家十用发天如然作方成者多日都三小军二无同么经法当起与好看学进种将还分此心前面又定见只主没公从")
    out = []
    while sum(map(len, out)) * 3 < size:
        out.append("".join(rng.choice(chars) for _ in range(rng.randint(8, 30))) + rng.choice("，。；\n"))
    return "".join(out).encode()[:size].decode(errors="ignore").encode()


def russian(size: int) -> bytes:
    rng = random.Random(3)
    words = ("файл система программа параметр значение команда строка каталог пользователь "
             "процесс сигнал вывод ввод ошибка режим опция").split()
    out = []
    while sum(map(len, out)) * 2 < size:
        out.append(" ".join(rng.choice(words) for _ in range(rng.randint(5, 14))) + ".\n")
    return "".join(out).encode()[:size].decode(errors="ignore").encode()


def csv_table(size: int) -> bytes:
    rng = random.Random(4)
    lines = ["id,station,temp,pressure,humidity,when"]
    while sum(map(len, lines)) < size:
        i = len(lines)
        lines.append(f"{i},{rng.choice(['N12', 'S07', 'E33'])},{rng.uniform(-20, 40):.2f},"
                     f"{rng.uniform(980, 1040):.1f},{rng.randint(10, 99)},2024-0{rng.randint(1, 9)}-"
                     f"{rng.randint(10, 28)}T{rng.randint(10, 23)}:{rng.randint(10, 59)}:00")
    return "\n".join(lines).encode()[:size]


SYSLOG_MESSAGES = ["session opened for user root", "Accepted publickey", "CPU3: temperature above threshold",
                   "Started Daily apt upgrade"]


def syslog(size: int) -> bytes:
    rng = random.Random(5)
    lines = []
    while sum(map(len, lines)) < size:
        lines.append(f"Mar {rng.randint(10, 28)} {rng.randint(10, 23)}:{rng.randint(10, 59)}:"
                     f"{rng.randint(10, 59)} host{rng.randint(1, 9)} "
                     f"{rng.choice(['sshd', 'cron', 'kernel', 'systemd'])}[{rng.randint(100, 99999)}]: "
                     f"{rng.choice(SYSLOG_MESSAGES)}"
                     f" port {rng.randint(1024, 65535)}")
    return "\n".join(lines).encode()[:size]


MIX_KINDS = {"chinese": chinese, "russian": russian, "csv": csv_table, "syslog": syslog}


def packed_size(method: str, block: bytes) -> int:
    return len(CODECS[method].compress(block, DEFAULT_LEVEL if method == "classic" else None))


# ---------------------------------------------------------------- what is chosen

@pytest.mark.parametrize("make", MIX_KINDS.values(), ids=MIX_KINDS.keys())
def test_other_scripts_tables_and_logs_go_to_mix_and_mix_is_smaller(make):
    block = make(64 * 1024)
    assert _choose.choose_method(block, CODECS) == "mix"
    # Smaller than what the other levels' choices would code it with too.
    assert packed_size("mix", block) < min(0.8 * packed_size("context", block), packed_size("word", block))


@pytest.mark.parametrize("level, method", [(3, "context"), (5, "context"), (6, "word"), (8, "word")])
@pytest.mark.parametrize("size", [2_000, 64 * 1024, 4 * 2**20])
def test_english_prose_takes_a_word_method(size, level, method):
    assert _choose.choose_method(english(size), CODECS, level) == method


@pytest.mark.parametrize("level, method", [(DEFAULT_LEVEL, "context"), (DEFAULT_LEVEL + 1, "word")])
def test_dev_files_take_a_word_method(level, method):
    """The dev set is English and Spanish prose: at these levels it is not worth mix's time."""
    if not DEV_FILES:
        pytest.skip("development corpus not found")
    picks = {p.name: _choose.choose_method(p.read_bytes(), CODECS, level) for p in DEV_FILES}
    assert set(picks.values()) == {method}, picks


@pytest.mark.parametrize("name", ["kinds-man-ja.txt", "kinds-man-zh.txt", "kinds-man-ru.txt",
                                  "kinds-man-de.txt", "kinds-man-fr.txt", "kinds-man-es.txt",
                                  "kinds-numeric-real.csv", "kinds-table-gen.csv",
                                  "kinds-syslog-gen.log", "kinds-records.jsonl"])
def test_kinds_where_only_mix_keeps_up_with_general_compressors(name):
    path = KINDS_DIR / name
    if not path.is_file():
        pytest.skip(f"{path} not found")
    assert _choose.choose_method(path.read_bytes(), CODECS) == "mix"


def test_a_higher_level_never_takes_mix_away():
    blocks = [english(64 * 1024), english(300), *(make(20_000) for make in MIX_KINDS.values()),
              english(30_000) + csv_table(30_000), english(30_000) + chinese(12_000)]
    for block in blocks:
        picks = [_choose.choose_method(block, CODECS, level) for level in LEVELS]
        first_mix = picks.index("mix") if "mix" in picks else len(picks)
        assert picks[first_mix:] == ["mix"] * (len(picks) - first_mix), picks
    # Between the levels the mixed blocks do change method.
    mixed = english(30_000) + csv_table(10_000)
    assert {_choose.choose_method(mixed, CODECS, level) for level in (LEVELS[0], LEVELS[-1])} == {
        "classic", "mix"}


# ---------------------------------------------------------------- edges

@pytest.mark.parametrize("block", [b"", b"a", b"\x00" * 10, "東京".encode() * 40, b"\xff" * 255],
                         ids=["empty", "one byte", "nuls", "short CJK", "short binary"])
def test_tiny_blocks_take_a_word_method(block):
    assert [_choose.choose_method(block, CODECS, level) for level in (1, 5, 9)] == ["classic", "context", "word"]


@pytest.mark.parametrize("level, available, expected, tiny", [
    (5, {"classic", "context", "word", "mix"}, "mix", "context"),
    (9, {"classic", "context", "word", "mix"}, "mix", "word"),
    (5, {"classic", "word", "mix"}, "mix", "word"),
    (9, {"classic", "context", "mix"}, "mix", "context"),
    (1, {"context", "mix"}, "mix", "context"),
    (5, {"classic", "context"}, "context", "context"),
    (5, {"classic"}, "classic", "classic"),
    (5, {"mix"}, "mix", "mix"),
])
def test_only_methods_on_offer_are_chosen(level, available, expected, tiny):
    offered = {m: CODECS[m] for m in available}
    assert _choose.choose_method(chinese(20_000), offered, level) == expected
    assert _choose.choose_method(b"tiny", offered, level) == tiny


def test_no_method_or_a_bad_level_is_refused():
    with pytest.raises(ValueError, match="no method"):
        _choose.choose_method(b"text", {})
    for level in (0, 10):
        with pytest.raises(ValueError, match="level"):
            _choose.choose_method(b"text", CODECS, level)


def test_the_choice_depends_on_the_bytes_alone():
    block = english(40_000) + syslog(40_000) + russian(80_000)
    first = _choose.choose_method(block, CODECS)
    assert {_choose.choose_method(b, CODECS) for b in (block, bytearray(block), memoryview(block))} == {first}
    assert _choose.byte_shares(memoryview(block)) == _choose.byte_shares(block)
    assert all(_choose.choose_method(block, CODECS) == first for _ in range(3))


@given(st.binary(max_size=3000) | st.text(max_size=1500).map(str.encode))
def test_the_chosen_method_round_trips(block):
    method = _choose.choose_method(block, CODECS)
    codec = CODECS[method]
    assert codec.decompress_bytes(codec.compress(block, DEFAULT_LEVEL if codec.method == "classic" else None)) == block


def block_methods(packed: bytes) -> list:
    import io

    from tessik import container
    return [b.method for s in container.scan(io.BytesIO(packed)) for b in s.blocks]


@pytest.mark.parametrize("level, prose_method, log_method", [
    (1, "classic", "classic"), (2, "classic", "classic"), (5, "context", "mix"), (6, "word", "mix"),
    (9, "word", "mix")])
def test_the_container_chooses_per_block_when_no_method_is_named(level, prose_method, log_method):
    # One stream of a prose block, a Chinese block and a log block: each gets
    # its own method in its frame's method byte, and the reader decodes all of
    # them with the assets the header names.
    from tessik import container
    from tessik.constants import METHOD_NUMBERS
    # Each exactly one block long, ending at a line end, where the writer cuts.
    prose, han, log = (make(64 * 1024 - 4).ljust(64 * 1024, b"\n") for make in (english, chinese, syslog))
    writer = tessik.TessikCompressor(level, block_size=64 * 1024, threads=2)
    packed = writer.compress(prose + han + log) + writer.flush()
    methods = block_methods(packed)
    assert methods == [METHOD_NUMBERS[m] for m in (prose_method, "mix", log_method)], methods
    assert tessik.decompress_tsk(packed) == prose + han + log
    # Only the methods the level can pick are set up (a word method codec costs tens of ms).
    assert set(container.method_choices(tessik.default_codec(), level)) == {prose_method, "mix"}
    # Naming a method, or a codec, keeps it for every block.
    for options, method in [({"method": "classic"}, "classic"), ({"codec": CODECS["context"]}, "context")]:
        packed = tessik.compress_tsk(prose + han, level if "method" in options else None, threads=1, **options)
        assert set(block_methods(packed)) == {METHOD_NUMBERS[method]}


def test_auto_with_a_trained_codec_keeps_its_router():
    trained = CODECS["classic"].train(english(20000).decode())
    packed = tessik.compress_tsk(english(5000) + chinese(5000), codec=trained, method="auto")
    assert tessik.decompress_tsk(packed, codec=trained) == english(5000) + chinese(5000)
    with pytest.raises(tessik.AssetMismatchError):
        tessik.decompress_tsk(packed)
