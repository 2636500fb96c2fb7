// Tokenizer: raw tokens, casing, phrase merging, word splitting,
// detokenization and expert lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"
#include "token_helpers.h"
#include "tokenizer.h"

using namespace tessik;

using namespace std::string_literals;
using testutil::make_index;
using Tokens = std::vector<Token>;

namespace {

// Puts a token list into one string, so a failed comparison prints both sides readably. Two tokens
// come out as "lead<  > (Hello|) (,| )", with each token's spacing after the bar, which makes a
// space moved from one token to its neighbour visible.
std::string show(const std::string& lead, const Tokens& tokens) {
    std::string out = "lead<" + lead + ">";
    for (const Token& t : tokens) out += " (" + t.first + "|" + t.second + ")";
    return out;
}

// A text of fewer than `max_len` bytes drawn from `alphabet`.
std::string random_text(std::mt19937& rng, const std::string& alphabet, int max_len) {
    std::string text;
    // The remainder gives 0 to max_len - 1, so empty texts occur too. max_len must be above zero,
    // since it is the divisor.
    const int len = static_cast<int>(rng() % static_cast<unsigned>(max_len));
    // Bytes are drawn one by one, so the two halves of a UTF-8 letter in an alphabet usually land
    // apart and the texts hold broken sequences. A character listed twice, such as the space, is
    // drawn twice as often.
    for (int i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    return text;
}

// The casing class as the four mappings define it, tried in order.
int reference_casing(const std::string& w) {
    // The order settles words that fit several mappings. "123" equals all four of its forms and
    // gets 0; "A" equals both its capitalized and its upper-case form and gets 1, not 2.
    if (w == to_lower(w)) return 0;
    if (w == capitalize(w)) return 1;
    if (w == to_upper(w)) return 2;
    if (w == to_title(w)) return 3;
    return -1;
}

}  // namespace

// ---------------------------------------------------------------- raw tokens

TEST(RawTokenize, Examples) {
    struct Case {
        std::string text, lead;
        Tokens tokens;
    };
    const Case cases[] = {
        {"", "", {}},
        {" \t\n", " \t\n", {}},
        {"  Hello, world!\n", "  ", {{"Hello", ""}, {",", " "}, {"world", ""}, {"!", "\n"}}},
        {"don't", "", {{"don", ""}, {"'", ""}, {"t", ""}}},
        {"caf\xC3\xA9, au lait", "", {{"caf", ""}, {"\xC3\xA9,", " "}, {"au", " "}, {"lait", ""}}},
        {"foo_bar42 x", "", {{"foo_bar42", " "}, {"x", ""}}},
        {"x\r\n\r\ny", "", {{"x", "\r\n\r\n"}, {"y", ""}}},
        {"\0a"s, "", {{"\0"s, ""}, {"a", ""}}},
        {"end.", "", {{"end", ""}, {".", ""}}},
        {"...?! --", "", {{"...?!", " "}, {"--", ""}}},
        // A no-break space is two other bytes, not whitespace.
        // clang-format off
        {"a\xC2\xA0" "b", "", {{"a", ""}, {"\xC2\xA0", ""}, {"b", ""}}},
        // clang-format on
        {"\v\fx\x7F", "\v\f", {{"x", ""}, {"\x7F", ""}}},
    };
    for (const Case& c : cases) {
        const auto [lead, tokens] = raw_tokenize(c.text);
        EXPECT_EQ(show(lead, tokens), show(c.lead, c.tokens));
    }
}

// raw_token_views on a text that still has its leading whitespace: the first
// byte starts a token whatever its class, so that whitespace is the first
// token's text, also when it crosses a 64-byte block or is the whole text.
TEST(RawTokenize, ViewsOfATextStartingWithWhitespace) {
    const std::string long_lead(70, ' ');
    struct Case {
        std::string text;
        Tokens tokens;
    };
    const Case cases[] = {
        {"  a b", {{"  ", ""}, {"a", " "}, {"b", ""}}},
        {"\t\t", {{"\t\t", ""}}},
        {"\n.,x ", {{"\n", ""}, {".,", ""}, {"x", " "}}},
        {long_lead + "word  ", {{long_lead, ""}, {"word", "  "}}},
        {long_lead, {{long_lead, ""}}},
    };
    for (const Case& c : cases) {
        const std::vector<TokenView> views = raw_token_views(c.text);
        Tokens got;
        for (const TokenView& v : views) got.emplace_back(std::string(v.first), std::string(v.second));
        EXPECT_EQ(show("", got), show("", c.tokens)) << c.text;
    }
}

// Raw tokens keep both lengths in 4 bytes and the ones that do not fit
// apart: runs around those bounds, several of them between short tokens.
TEST(RawTokenize, RunsPastThePackedLengths) {
    // 1 << 22 is the smallest length that needs 23 bits. Likewise 1023 is the largest that fits in
    // 10 bits and 1024 the first that does not; 22 and 10 bits together fill the 4 bytes.
    const std::string word(size_t{1} << 22, 'w');
    // The tail ends in a short token with a space, so the text goes from oversized runs back to
    // short ones and on to oversized ones again. A mix-up between the runs kept apart would shift
    // a later token.
    const std::string tail = "x" + std::string(1023, ' ') + "y" + std::string(1024, '\n') + "z ";
    const std::string text = "a " + word + " b" + std::string(5000, '\t') + "c." + tail + word + "!" + tail;
    const auto [lead, tokens] = raw_tokenize(text);
    EXPECT_EQ(detokenize(lead, tokens), text);
    // clang-format off
    const Tokens want = {{"a", " "}, {word, " "}, {"b", std::string(5000, '\t')}, {"c", ""}, {".", ""},
                         {"x", std::string(1023, ' ')}, {"y", std::string(1024, '\n')}, {"z", " "}, {word, ""},
                         {"!", ""}, {"x", std::string(1023, ' ')}, {"y", std::string(1024, '\n')}, {"z", " "}};
    // clang-format on
    ASSERT_EQ(tokens.size(), want.size());
    // Compared as a boolean, because a failure message would otherwise print words of four million
    // bytes.
    for (size_t k = 0; k < want.size(); ++k) EXPECT_TRUE(tokens[k] == want[k]) << "token " << k;
}

// The raw tokens are read off bit masks of 64 bytes at a time: random texts
// over every byte, drawn so that runs of each class cross block edges and
// texts end inside a block, against a byte-at-a-time reading of the rule.
TEST(RawTokenize, AgreesWithAByteLoopAcrossBlocks) {
    std::mt19937 rng(64);
    const std::string alphabet = "aZ9_ \t\n\r\v\f.,'\x80\xC3\xFF\x00\x7F\x1F"s;
    for (int round = 0; round < 400; ++round) {
        std::string text;
        const size_t size = rng() % 300;
        while (text.size() < size)
            text.append(1 + rng() % (round % 5 == 0 ? 90 : 6), alphabet[rng() % alphabet.size()]);
        const size_t lead = leading_whitespace(text).size();
        Tokens want;
        for (size_t pos = lead; pos < text.size();) {
            const size_t start = pos;
            const uint8_t cls = BYTE_CLASS[static_cast<unsigned char>(text[pos])];
            while (pos < text.size() && BYTE_CLASS[static_cast<unsigned char>(text[pos])] == cls) ++pos;
            const size_t space = pos;
            while (pos < text.size() && is_space_byte(static_cast<unsigned char>(text[pos]))) ++pos;
            want.emplace_back(text.substr(start, space - start), text.substr(space, pos - space));
        }
        const auto [got_lead, got] = raw_tokenize(text);
        ASSERT_EQ(show(got_lead, got), show(text.substr(0, lead), want)) << "round " << round;
    }
}

// ---------------------------------------------------------------- casing

TEST(Casing, Classes) {
    struct Case {
        std::string w;
        int casing;
    };
    const Case cases[] = {
        {"", 0},        {"123", 0},    {",", 0},         {"hello", 0},   {"\xC3\x89", 0},  {"A", 1},
        {"I", 1},       {"Hello", 1},  {"A1", 1},        {"X_y", 1},     {"Of the", 1},    {"HELLO", 2},
        {"1ST", 2},     {"OF THE", 2}, {"New  York", 3}, {"Of The", 3},  {"New\tYork", 3}, {"McDonald", -1},
        {"iPhone", -1}, {"hELLO", -1}, {"1St", -1},      {"of THE", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w);
        EXPECT_EQ(get_casing(c.w), c.casing);
        // Every restorable class rebuilds the word from its lower-case form.
        const std::string low = to_lower(c.w);
        switch (c.casing) {
            case 0: EXPECT_EQ(low, c.w); break;
            case 1: EXPECT_EQ(capitalize(low), c.w); break;
            case 2: EXPECT_EQ(to_upper(low), c.w); break;
            case 3: EXPECT_EQ(to_title(low), c.w); break;
            default: break;
        }
    }
}

TEST(Casing, AgreesWithTheFourMappingsOnRandomStrings) {
    // The letters are both ends and the middle of the alphabet in each case, where a wrong range
    // check would show. Space and tab start new words for the title form, and at most 6 bytes per
    // word keeps the regular classes frequent.
    const std::string alphabet = "aAzZmM1_ \t,\xC3\xA9";
    std::mt19937 rng(11);
    for (int k = 0; k < 5000; ++k) {
        std::string w;
        const int len = static_cast<int>(rng() % 7);
        for (int i = 0; i < len; ++i) w += alphabet[rng() % alphabet.size()];
        ASSERT_EQ(get_casing(w), reference_casing(w)) << "word <" << w << ">";
    }
}

TEST(Casing, Mappings) {
    struct Case {
        std::string in, lower, upper, cap, title;
    };
    const Case cases[] = {
        {"", "", "", "", ""},
        {"hELLO", "hello", "HELLO", "Hello", "Hello"},
        {"1ST", "1st", "1ST", "1st", "1st"},
        {"o'neil", "o'neil", "O'NEIL", "O'neil", "O'neil"},
        {"hello-world", "hello-world", "HELLO-WORLD", "Hello-world", "Hello-world"},
        {"1st place", "1st place", "1ST PLACE", "1st place", "1st Place"},
        {"new  york", "new  york", "NEW  YORK", "New  york", "New  York"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\xA9T\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"a\nb\rc", "a\nb\rc", "A\nB\rC", "A\nb\rc", "A\nB\rC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(to_lower(c.in), c.lower);
        EXPECT_EQ(to_upper(c.in), c.upper);
        EXPECT_EQ(capitalize(c.in), c.cap);
        EXPECT_EQ(to_title(c.in), c.title);
    }
}

// ---------------------------------------------------------------- tokenize

TEST(Tokenize, PhrasesAndSplits) {
    struct Case {
        std::vector<std::string> keys;
        std::string text, lead;
        Tokens tokens;
    };
    const Case cases[] = {
        {{}, "", "", {}},
        {{}, " \t\n", " \t\n", {}},
        // Empty vocabulary: long words split into single bytes that join again.
        {{}, "  Hello, world!\n", "  ", {{"Hello", ""}, {",", " "}, {"world", ""}, {"!", "\n"}}},
        {{"of the"}, "of the", "", {{"of the", ""}}},
        {{"of the"}, "of\tthe", "", {{"of", "\t"}, {"the", ""}}},
        {{"of the"}, "of  the", "", {{"of", "  "}, {"the", ""}}},
        {{"of the"}, "Of The end", "", {{"Of The", " "}, {"end", ""}}},
        {{"one of the", "of the"}, "one of the", "", {{"one of the", ""}}},
        // Keys holding other whitespace never match: phrases need single spaces.
        {{"a b\tc", "a\tb"}, "a b\tc a\tb", "", {{"a", " "}, {"b", "\t"}, {"c", " "}, {"a", "\t"}, {"b", ""}}},
        {{"one of the", "dog"}, "One of the dogs", "", {{"One of the", " "}, {"dog", ""}, {"s", ""}}},
        {{"a b", "b c d", "a b c d"}, "a b c d", "", {{"a b", " "}, {"c", " "}, {"d", ""}}},
        // The same two words again, each time with the word after them deciding.
        {{"one of the", "one of"},
         "one of the one of us ONE OF THE",
         "",
         {{"one of the", " "}, {"one of", " "}, {"us", " "}, {"ONE OF THE", ""}}},
        {{"dog", "house"}, "DOGHOUSE", "", {{"DOG", ""}, {"HOUSE", ""}}},
        {{"dog", "house"}, " doghouse  x", " ", {{"dog", ""}, {"house", "  "}, {"x", ""}}},
        // A word met again is split the same way, each time with its own spacing.
        {{"dog", "house"},
         "doghouse DOGHOUSE doghouse.",
         "",
         {{"dog", ""}, {"house", " "}, {"DOG", ""}, {"HOUSE", " "}, {"dog", ""}, {"house", ""}, {".", ""}}},
        {{"of the", "one of the"},
         "one of\tthe of the",
         "",
         {{"one", " "}, {"of", "\t"}, {"the", " "}, {"of the", ""}}},
        {{"hello", "world"}, "hello123world 2024", "", {{"hello", ""}, {"123", ""}, {"world", " "}, {"2024", ""}}},
        {{"dog"}, "xxdogxx", "", {{"xx", ""}, {"dog", ""}, {"xx", ""}}},
        {{"donald"}, "McDonald", "", {{"Mc", ""}, {"Donald", ""}}},
        {{"donald", "m", "c"}, "McDonald", "", {{"M", ""}, {"c", ""}, {"Donald", ""}}},
        {{}, "cat", "", {{"cat", ""}}},
        {{"at", "ca"}, "cat", "", {{"cat", ""}}},
        {{"cat"}, "cats", "", {{"cat", ""}, {"s", ""}}},
        {{"abcdefghijklmnopqrstu", "bcdefghijklmnopqrstu", "vwxyz"},
         "abcdefghijklmnopqrstuvwxyz",
         "",
         {{"a", ""}, {"bcdefghijklmnopqrstu", ""}, {"vwxyz", ""}}},
        {{"abc", "abcd", "defg", "efg"}, "abcdefg", "", {{"abc", ""}, {"defg", ""}}},
        {{"abc", "xab"}, "xabc", "", {{"x", ""}, {"abc", ""}}},
        {{"dog"}, "elephant", "", {{"elephant", ""}}},
        {{"dog"}, "!!!!dog", "", {{"!!!!", ""}, {"dog", ""}}},
        // A word that is itself a key is never split.
        {{"doghouse", "dog", "house"}, "Doghouse", "", {{"Doghouse", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const VocabIndex idx = make_index(c.keys);
        const auto [lead, tokens] = tokenize(c.text, idx);
        EXPECT_EQ(show(lead, tokens), show(c.lead, c.tokens));
        EXPECT_EQ(detokenize(lead, tokens), c.text);
    }
}

TEST(Tokenize, RoundTripsArbitraryBytes) {
    const VocabIndex idx =
        make_index({"of the", "one of the", "new york", "dog", "house", "the", "a", "s", "ing", "xyz", "abc"});
    const std::string alphabet = "adoghusetfwnyrkxzbcABDGHOS  \t\n\r.,'!\xC3\xA9\xC2\xA0\0"s;
    std::mt19937 rng(5);
    for (int k = 0; k < 1000; ++k) {
        const std::string text = random_text(rng, alphabet, 60);
        const auto [lead, tokens] = tokenize(text, idx);
        ASSERT_EQ(detokenize(lead, tokens), text);
        EXPECT_EQ(lead, raw_tokenize(text).first);
        for (const Token& t : tokens) {
            ASSERT_FALSE(t.first.empty());
            if (t.first.find(' ') != std::string::npos) {
                EXPECT_NE(idx.find(to_lower(t.first)), idx.end());
            }
        }
    }
}

// The tokenizer hands the coder its vocabulary answers so that the coder
// need not ask again; a wrong one would code a word with another's index.
TEST(Tokenize, CarriedVocabularyAnswersAreTheVocabularys) {
    const VocabIndex idx = make_index({"of the", "one of the", "new york", "dog", "house", "doghouse", "the", "a", "s",
                                       "ing", "xyz", "abc", "mc", "donald"});
    struct NoSink : TokenSink {
        void expect(size_t) override {}
        void token(std::string_view, std::string_view, uint32_t) override {}
    } sink;
    std::vector<std::string> texts = {"One of the new York doghouses, DOGHOUSE and McDonald's xyzabcing dogs",
                                      "of the of the one of the ONE OF THE Doghouse dOgHoUsE xyzzyq"};
    const std::string alphabet = "adoghusetfwnyrkxzbcmABDGHOS  \t\n.,'!\xC3\xA9"s;
    std::mt19937 rng(7);
    for (int k = 0; k < 300; ++k) texts.push_back(random_text(rng, alphabet, 80));
    // One long text too, whose new words come many at a time: the tokenizer
    // looks words up several new words after meeting them.
    std::string joined;
    for (const std::string& text : texts) joined += text + " ";
    texts.push_back(joined);
    int answered = 0;
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        std::vector<int32_t> entries;
        const std::vector<std::string_view> words = tokenize(text, idx, sink, &entries);
        ASSERT_EQ(entries.size(), words.size());
        for (size_t w = 0; w < words.size(); ++w) {
            if (entries[w] == NOT_LOOKED_UP) continue;
            ++answered;
            const auto* entry = idx.find(to_lower(std::string(words[w])));
            EXPECT_EQ(entries[w], entry ? entry->second : NOT_AN_ENTRY) << words[w];
        }
    }
    EXPECT_GT(answered, 100);
}

namespace {

// Copies of texts, each in a heap block of exactly its size: a read past
// a text's last byte is one past its block (reported by the sanitized build).
struct ExactBuffers {
    std::vector<std::unique_ptr<char[]>> blocks;
    std::string_view hold(const std::string& s) {
        blocks.push_back(std::make_unique<char[]>(s.size()));
        std::memcpy(blocks.back().get(), s.data(), s.size());
        return std::string_view(blocks.back().get(), s.size());
    }
};

struct ExactParts : TextParts {
    std::vector<std::string_view> parts;
    size_t count() const override { return parts.size(); }
    size_t total_size() const override {
        size_t n = 0;
        for (std::string_view p : parts) n += p.size();
        return n;
    }
    std::string_view part(size_t k) override { return parts[k]; }
};

// Keeps what the tokenizer hands over, checking that equal texts have one
// id and distinct texts distinct ids.
struct CheckingSink : TokenSink {
    std::string joined;
    std::map<std::string, uint32_t, std::less<>> id_of;
    std::map<uint32_t, std::string> text_of;
    void expect(size_t) override {}
    void token(std::string_view word, std::string_view spacing, uint32_t id) override {
        joined.append(word).append(spacing);
        const auto [at, added] = id_of.emplace(std::string(word), id);
        EXPECT_EQ(at->second, id) << "a second id for <" << word << ">";
        const auto [back, fresh] = text_of.emplace(id, std::string(word));
        EXPECT_EQ(back->second, word) << "id " << id << " for two texts";
    }
};

}  // namespace

// Words of up to 16 bytes are hashed from the 16 bytes at their start when
// the text (or the part) holds that many, and from their own bytes nearer
// its end. The same word met at both places must keep one id and the
// vocabulary's answer, and no read may pass the end of the text or of a
// part: words of 1 to 17 bytes (lower-case, capitalized, a capital last),
// followed by 0 to 17 bytes of spacing or punctuation, each text and part
// in a block of exactly its size.
TEST(Tokenize, WordsEndingNearTheEndOfATextOrPart) {
    const std::string stem = "internationalizat";
    std::vector<std::string> keys;
    for (size_t n = 1; n <= stem.size(); ++n) keys.push_back(stem.substr(0, n));
    const VocabIndex idx = make_index(keys);
    auto check_answers = [&](const std::vector<std::string_view>& words, const std::vector<int32_t>& entries) {
        ASSERT_EQ(entries.size(), words.size());
        for (size_t w = 0; w < words.size(); ++w) {
            const std::string word(words[w]);
            if (word.size() > KEEP_WHOLE_BYTES && word.find_first_of(" .") == std::string::npos)
                EXPECT_NE(entries[w], NOT_LOOKED_UP) << word;
            if (entries[w] == NOT_LOOKED_UP) continue;
            const auto* entry = idx.find(to_lower(word));
            EXPECT_EQ(entries[w], entry ? entry->second : NOT_AN_ENTRY) << word;
        }
    };
    for (size_t n = 1; n <= stem.size(); ++n) {
        const std::string lower = stem.substr(0, n);
        std::string last_capital = lower;
        last_capital.back() = upper_byte(last_capital.back());
        for (const std::string& w : {lower, capitalize(lower), last_capital}) {
            for (size_t tail = 0; tail <= 17; ++tail) {
                for (const std::string& after : {std::string(tail, ' '), std::string(tail, '.')}) {
                    SCOPED_TRACE(w + "<" + after + ">");
                    ExactBuffers buffers;
                    // One text: the word far from the end, then ending `tail` bytes before it.
                    const std::string whole = w + " " + w + after;
                    CheckingSink sink;
                    std::vector<int32_t> entries;
                    const auto words = tokenize(buffers.hold(whole), idx, sink, &entries);
                    EXPECT_EQ(sink.joined, whole);
                    check_answers(words, entries);
                    // Three parts: the word ends the first part before its
                    // line feed, and the second and third after `tail` bytes.
                    ExactParts parts;
                    parts.parts = {buffers.hold(w + " " + w + "\n"), buffers.hold(w + after + "\n"),
                                   buffers.hold(w + after)};
                    CheckingSink part_sink;
                    TextStore store;
                    std::string lead;
                    std::vector<int32_t> part_entries;
                    const auto part_words = tokenize(parts, idx, part_sink, store, lead, &part_entries);
                    EXPECT_EQ(lead + part_sink.joined, w + " " + w + "\n" + w + after + "\n" + w + after);
                    check_answers(part_words, part_entries);
                }
            }
        }
    }
}

TEST(Tokenize, LongTokensAndSpacingsAreCutToTheLimit) {
    const size_t limit = MAX_TOKEN_BYTES;
    // Pins the limit, because the text sizes and the count of five tokens below are chosen for it.
    ASSERT_EQ(limit, 32767u);
    const VocabIndex idx = make_index({"dog"});
    // The third text has 65535 marks, one more than two full pieces hold, so that run needs at
    // least three. The last is a single word of 100003 bytes with a key at its very end.
    const std::string texts[] = {
        std::string(40000, 'a') + std::string(70000, ' ') + "b",
        std::string(limit, 'x') + std::string(limit, '\n'),  // exactly at the limit: untouched
        "dog" + std::string(2 * limit + 1, '!') + "dog",
        std::string(100000, 'q') + "dog",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size());
        const auto [lead, tokens] = tokenize(text, idx);
        EXPECT_EQ(detokenize(lead, tokens), text);
        for (const Token& t : tokens) {
            EXPECT_LE(t.first.size(), limit);
            EXPECT_LE(t.second.size(), limit);
        }
    }
    // The first text: two text pieces, the second carrying the first part of
    // the spacing, then the rest of the spacing on pieces with empty text.
    const auto [lead, tokens] = tokenize(texts[0], idx);
    // 40000 letters make pieces of 32767 and 7233. The 70000 spaces make 32767, 32767 and 4466,
    // the first of them sharing a token with the second letter piece. With "b" that is five
    // tokens.
    ASSERT_EQ(tokens.size(), 5u);
    EXPECT_EQ(tokens[0], Token(std::string(limit, 'a'), ""));
    EXPECT_EQ(tokens[1], Token(std::string(40000 - limit, 'a'), std::string(limit, ' ')));
    EXPECT_EQ(tokens[2], Token("", std::string(limit, ' ')));
    EXPECT_EQ(tokens[3], Token("", std::string(70000 - 2 * limit, ' ')));
    EXPECT_EQ(tokens[4], Token("b", ""));
    // At the limit nothing changes.
    EXPECT_EQ(tokenize(texts[1], idx).second, raw_tokenize(texts[1]).second);
}

// ---------------------------------------------------------------- detokenize, experts

TEST(Detokenize, Joins) {
    EXPECT_EQ(detokenize("", {}), "");
    EXPECT_EQ(detokenize(" \n", {}), " \n");
    // Text and spacing are joined exactly as stored, so no space appears between "Hello" and the
    // comma.
    EXPECT_EQ(detokenize("  ", {{"Hello", ""}, {",", " "}, {"world", "\n"}}), "  Hello, world\n");
}

TEST(ActualExpert, Lookup) {
    VocabIndex idx = make_index({});
    idx.insert_or_assign("the", 0);
    idx.insert_or_assign("ninety", 99);
    idx.insert_or_assign("hundred", 100);
    idx.insert_or_assign("of the", 150);
    idx.insert_or_assign("last", 3150);
    struct Case {
        std::string w;
        int expert;
    };
    const Case cases[] = {
        {"the", 0},     {"The", 0},     {"THE", 0},    {"tHe", 31},    {"hundred", 1}, {"ninety", 0},
        {"absent", 31}, {"ABSENT", 31}, {"Of The", 1}, {"of THE", 31}, {"", 31},       {"Last", 31},
    };
    for (const Case& c : cases) EXPECT_EQ(get_actual_expert(c.w, idx, 100), c.expert) << c.w;

    idx.insert_or_assign("", 250);
    EXPECT_EQ(get_actual_expert("", idx, 100), 2);
}

// Lower-casing works on 8 bytes at a time: only 'A'..'Z' may change, whatever
// the neighbouring bytes ('@' and '[' border the capitals, bytes of 0x80 and
// up share their low bits), in the full 8-byte blocks and in the tail.
TEST(ActualExpert, LowerCasesOnlyAsciiCapitals) {
    VocabIndex idx = make_index({});
    std::vector<std::string> words;
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        for (const std::string& w : {std::string(1, c), "KK" + std::string(1, c) + "KKKKKKK" + c,
                                     std::string(8, 'Q') + c + std::string(15, c)}) {
            words.push_back(w);
            idx.insert_or_assign(to_lower(w), static_cast<int>(words.size()) - 1);
        }
    }
    for (size_t k = 0; k < words.size(); ++k) {
        // Words differing in a capital share a key, which holds the last one's index.
        const int expected = get_casing(words[k]) == -1 ? FALLBACK_EXPERT : idx.find(to_lower(words[k]))->second;
        EXPECT_EQ(get_actual_expert(words[k], idx, 1), expected) << k;
    }
}
