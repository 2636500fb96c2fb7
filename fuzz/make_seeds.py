"""Writes the fuzz seed corpus: a few short texts (corpus/roundtrip/) and
their compressed forms made with the built-in assets (corpus/decompress/);
for the context and word harnesses both, behind the byte that chooses the
direction (corpus/context/, corpus/word/: 0 + stream, 1 + text).

    python fuzz/make_seeds.py
"""

from pathlib import Path

import tessik

HERE = Path(__file__).resolve().parent
SAMPLE = HERE.parent / "bench" / "sample"

TEXTS = {
    "mixed": "\ufeff  Hello, World! The QUICK brown fox -- jumps over the Lazy Dog.\r\n"
             "\tÀ bientôt, señor. “Quotes” and 日本語; 3.14159 e-mail@example.org\n\n",
    "repeats": "the cat sat on the mat. the cat sat on the mat! The Cat Sat On The Mat.\n" * 2,
    "phrases": "One of the best of the rest, as well as one of the others, in order to go.\n",
    "raw": "Zyxwvutsrqponm qwrtplkjhgf xkcd1234567 snake_case_identifier CamelCaseWord mIxEd\n",
    "spacing": "a  b   c\t\td\n\n\ne \r\n f\u00a0g \x0b\x0ch",
    "leading": "   \n\t  leading whitespace then words",
    "blank": "  \n ",
    "numbers": "1 2 3 10 100 1000 2024-01-01 12:30 42nd 7th $5.00 50% #1",
}


def main() -> None:
    for f in sorted(SAMPLE.glob("*.txt")):
        TEXTS[f.stem.split("-")[0]] = f.read_text(encoding="utf-8")[:700]
    context = tessik.Codec(method="context")
    word = tessik.Codec(method="word")
    (HERE / "corpus" / "context").mkdir(parents=True, exist_ok=True)
    (HERE / "corpus" / "word").mkdir(parents=True, exist_ok=True)
    for name, text in TEXTS.items():
        (HERE / "corpus" / "roundtrip" / f"{name}.txt").write_bytes(text.encode())
        (HERE / "corpus" / "decompress" / f"{name}.tsk").write_bytes(tessik.compress(text))
        (HERE / "corpus" / "context" / f"{name}.tsk").write_bytes(b"\0" + context.compress(text))
        (HERE / "corpus" / "context" / f"{name}.txt").write_bytes(b"\1" + text.encode())
        (HERE / "corpus" / "word" / f"{name}.tsk").write_bytes(b"\0" + word.compress(text))
        (HERE / "corpus" / "word" / f"{name}.txt").write_bytes(b"\1" + text.encode())


if __name__ == "__main__":
    main()
