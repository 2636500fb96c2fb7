// Vocabulary: reading and normalising word lists, ordering with the built-in
// tables, padding and the expert partition.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_util.h"
#include "vocab.h"

using namespace tessik;

using testutil::StreamCapture;
using testutil::TempDir;

namespace {

const std::string LOADED_57 = "Loaded 57 unique tokens (including N-Grams).\nExperts: 32 | Capacity/Exp: 2\n";

struct Loaded {
    VocabData vd;
    std::string err;
};

// The loader's messages, one line each, as the module prints them.
Loaded load(const std::string& path) {
    StreamCapture cap(std::cerr);
    std::vector<std::string> messages;
    VocabData vd = load_and_partition_wordlist(path, &messages);
    EXPECT_EQ(cap.str(), "");  // the engine itself prints nothing
    std::string lines;
    for (const std::string& m : messages) lines += m + "\n";
    return {std::move(vd), lines};
}

// A word list given as file content, loaded from a temporary file.
Loaded load_text(const std::string& content) {
    TempDir dir;
    const std::string path = dir.file("words.txt");
    testutil::write_file(path, content);
    return load(path);
}

int index_of(const VocabData& vd, const std::string& w) {
    const auto it = vd.vocab_to_idx.find(w);
    return it == vd.vocab_to_idx.end() ? -1 : it->second;
}

// What holds for every loaded vocabulary.
void expect_well_formed(const VocabData& vd) {
    EXPECT_EQ(vd.expert_count, 32);
    ASSERT_GE(vd.expert_size, 2);
    ASSERT_EQ(vd.vocab.size(), static_cast<size_t>(32 * vd.expert_size));
    EXPECT_EQ(vd.vocab_to_idx.size(), vd.vocab.size());
    for (size_t i = 0; i < vd.vocab.size(); ++i) ASSERT_EQ(index_of(vd, vd.vocab[i]), static_cast<int>(i)) << i;
    for (size_t i = 0; i < COMMON_PHRASES.size(); ++i) EXPECT_EQ(vd.vocab[i], COMMON_PHRASES[i]);
}

}  // namespace

TEST(Vocab, EmptyFileGivesTheTablesAlone) {
    const Loaded l = load_text("");
    EXPECT_EQ(l.err, LOADED_57);
    const VocabData& vd = l.vd;
    expect_well_formed(vd);
    EXPECT_EQ(vd.expert_size, 2);
    ASSERT_EQ(vd.vocab.size(), 64u);
    for (int i = 57; i < 64; ++i) EXPECT_EQ(vd.vocab[i], "padding" + std::to_string(i));
    EXPECT_EQ(vd.vocab[0], "of the");
    EXPECT_EQ(vd.vocab[1], "in the");
    EXPECT_EQ(vd.vocab[36], "have been");
    for (size_t a = 0; a < COMMON_AFFIXES.size(); ++a) EXPECT_EQ(vd.vocab[37 + a], COMMON_AFFIXES[a]);
    EXPECT_EQ(vd.vocab[54], "mis");  // expert 27
    EXPECT_EQ(vd.vocab[55], "un");
    EXPECT_EQ(vd.vocab[56], "re");  // expert 28, with padding57
    EXPECT_EQ(index_of(vd, "the"), -1);
}

TEST(Vocab, LinesAreNormalised) {
    // The, "the ", "  THE", an empty line, x with a carriage return.
    const Loaded five = load_text("The\nthe \n  THE\n\nx\r");
    EXPECT_EQ(five.err, "Loaded 59 unique tokens (including N-Grams).\nExperts: 32 | Capacity/Exp: 2\n");
    expect_well_formed(five.vd);
    EXPECT_EQ(index_of(five.vd, "the"), 37);
    EXPECT_EQ(index_of(five.vd, "x"), 58);
    EXPECT_EQ(five.vd.vocab[59], "padding59");

    // Only spaces or a lone carriage return: skipped. A leading tab stays, a
    // double space inside stays, bytes above 0x7F are not lower-cased.
    const Loaded odd = load_text("   \n\r\n\tword\nword\nNew  York\n\xC3\x89T\xC3\x89\r\r \n");
    const VocabData& vd = odd.vd;
    expect_well_formed(vd);
    const std::vector<std::string> tail = {"\tword", "word", "new  york", "\xC3\x89t\xC3\x89"};
    for (size_t k = 0; k < tail.size(); ++k) EXPECT_EQ(index_of(vd, tail[k]), static_cast<int>(57 + k)) << k;
    EXPECT_EQ(index_of(vd, "new york"), 20);
    EXPECT_EQ(vd.vocab[61], "padding61");
}

TEST(Vocab, CommonWordsAreMovedOnlyWhenListed) {
    const Loaded l = load_text("zebra\nbe\n");
    expect_well_formed(l.vd);
    EXPECT_EQ(index_of(l.vd, "the"), -1);
    EXPECT_EQ(index_of(l.vd, "be"), 37);
    EXPECT_EQ(index_of(l.vd, "ing"), 38);
    EXPECT_EQ(index_of(l.vd, "zebra"), 58);
}

TEST(Vocab, LateCommonWordTakesItsTablePlace) {
    std::string content;
    for (int i = 0; i < 4999; ++i) content += "w" + std::to_string(i) + "\n";
    content += "would\n";  // line 5,000
    const Loaded l = load_text(content);
    EXPECT_EQ(l.err, "Loaded 5057 unique tokens (including N-Grams).\nExperts: 32 | Capacity/Exp: 159\n");
    const VocabData& vd = l.vd;
    expect_well_formed(vd);
    EXPECT_EQ(index_of(vd, "would"), 37);
    EXPECT_EQ(index_of(vd, "ing"), 38);
    for (int i = 0; i < 4999; ++i) ASSERT_EQ(vd.vocab[58 + i], "w" + std::to_string(i));
    EXPECT_EQ(vd.vocab[5057], "padding5057");
    EXPECT_EQ(vd.vocab.back(), "padding5087");
}

TEST(Vocab, MultipleOf32HasNoPadding) {
    // 7 list entries + 57 table entries = 64; an entry "padding" is ordinary.
    const Loaded l = load_text("alpha\npadding\ngamma\ndelta\nepsilon\nzeta\neta");
    EXPECT_EQ(l.err, "Loaded 64 unique tokens (including N-Grams).\nExperts: 32 | Capacity/Exp: 2\n");
    const VocabData& vd = l.vd;
    expect_well_formed(vd);
    EXPECT_EQ(vd.vocab.size(), 64u);
    EXPECT_EQ(vd.vocab[58], "padding");
    EXPECT_EQ(vd.vocab.back(), "eta");
    for (const std::string& w : vd.vocab) EXPECT_FALSE(w.size() > 7 && w.compare(0, 7, "padding") == 0) << w;
}

TEST(Vocab, MissingFileFallsBackToTheBuiltInList) {
    TempDir dir;
    const std::string missing = dir.file("no-such-list.txt");
    const Loaded l = load(missing);
    const std::string warn = "'" + missing + "' not found on disk. Loading embedded vocabulary chunks from binary...\n";
    ASSERT_EQ(l.err.compare(0, warn.size(), warn), 0) << l.err;

    const Loaded e = load("");
    const std::string empty_warn = "'' not found on disk. Loading embedded vocabulary chunks from binary...\n";
    ASSERT_EQ(e.err.compare(0, empty_warn.size(), empty_warn), 0) << e.err;
    EXPECT_EQ(l.err.substr(warn.size()), e.err.substr(empty_warn.size()));
    EXPECT_EQ(l.vd.vocab, e.vd.vocab);

    // Whatever the built-in list holds: 32 experts, the tables in front, the
    // padding at the end, and the counts of the two messages.
    const VocabData& vd = e.vd;
    expect_well_formed(vd);
    int total = -1, capacity = -1;
    ASSERT_EQ(sscanf(e.err.c_str() + empty_warn.size(),
                     "Loaded %d unique tokens (including N-Grams).\nExperts: 32 | Capacity/Exp: %d\n", &total, &capacity),
              2);
    EXPECT_EQ(capacity, vd.expert_size);
    EXPECT_EQ(capacity, (total + 31) / 32);
    for (int i = total; i < static_cast<int>(vd.vocab.size()); ++i) EXPECT_EQ(vd.vocab[i], "padding" + std::to_string(i));
}

TEST(Vocab, ReadFileReportsWhatCannotBeRead) {
    TempDir dir;
    const std::string file = dir.file("words.txt"), sub = dir.file("sub");
    testutil::write_file(file, std::string("one\0two\n", 8));
    std::filesystem::create_directory(sub);
    EXPECT_EQ(read_file(file), std::string("one\0two\n", 8));
    // A directory opens on Linux and fails at the first read: absent, like the rest.
    for (const std::string& path : {sub, dir.file("missing.txt"), std::string()}) EXPECT_EQ(read_file(path), std::nullopt) << path;
    const Loaded l = load(sub);
    EXPECT_EQ(l.err.rfind("'" + sub + "' not found on disk. Loading embedded vocabulary chunks from binary...\n", 0), 0u);
    EXPECT_EQ(l.vd.vocab, load("").vd.vocab);
}

TEST(Vocab, BuiltInListIsTheAssetFile) {
    const std::filesystem::path asset = testutil::source_root() / "assets" / "wordlist.txt";
    if (!std::filesystem::exists(asset)) GTEST_SKIP() << "no " << asset;
    const std::string text = testutil::read_file(asset.string());
    // Compared as booleans: a failure message printing two 500 KB texts (or
    // 63,040 entries) would swamp the log.
    const std::string embedded = embedded_wordlist_text();
    EXPECT_EQ(embedded.size(), text.size());
    EXPECT_TRUE(embedded == text);
    // Reading the file gives the same vocabulary as the built-in text.
    EXPECT_TRUE(load(asset.string()).vd.vocab == load("").vd.vocab);
}

TEST(Vocab, LoadingTwiceGivesTheSameResult) {
    TempDir dir;
    const std::string path = dir.file("w.txt");
    testutil::write_file(path, "cat\nthe\ndog\nOf The\nmis\n");
    const Loaded a = load(path), b = load(path);
    EXPECT_EQ(a.err, b.err);
    EXPECT_EQ(a.vd.vocab, b.vd.vocab);
    EXPECT_EQ(a.vd.expert_size, b.vd.expert_size);
    expect_well_formed(a.vd);
}

// find_value decides short keys from a record of the key's first bytes and
// reads the entry's string only past them: keys that share those bytes, or
// all but their last, must still tell apart, and an overwritten value must
// be the one found.
TEST(VocabIndexMap, ValueLookupsAgreeWithFind) {
    const std::string head11 = "abcdefghijk";
    const std::string long_key(300, 'x');
    const std::vector<std::string> keys = {"a", "ab", head11, head11 + "l", head11 + "m", head11 + "lm", long_key,
                                           long_key + "y", std::string(255, 'x'), std::string(256, 'x'),
                                           std::string("ab\0", 3), "padding7"};
    VocabIndex idx;
    for (size_t i = 0; i < keys.size(); ++i) idx.insert_or_assign(keys[i], static_cast<int>(i) * 3 - 5);
    idx.insert_or_assign(head11 + "m", 1000);
    for (const std::string& key : keys) {
        const int32_t* value = idx.find_value(key);
        ASSERT_NE(value, nullptr) << key.size();
        EXPECT_EQ(*value, idx.find(key)->second) << key.size();
    }
    EXPECT_EQ(*idx.find_value(head11 + "m"), 1000);
    for (const std::string& absent :
         {head11 + "n", head11.substr(0, 10), head11 + "l" + std::string(1, '\0'), std::string(300, 'y'),
          long_key.substr(0, 299) + "z", std::string(257, 'x'), std::string("ab\0\0", 4), std::string("a\0", 2)})
        EXPECT_EQ(idx.find_value(absent), nullptr) << absent.size();
}

// The hash of a key is read from its first and last bytes without a branch on
// most lengths; its values must not change (stored context tables are keyed
// by a hash of the vocabulary built on it), and no load may pass the key's
// end: every length from 0 to 40, each key in a buffer of its own size.
TEST(VocabIndexMap, KeyHashIsStable) {
    std::string bytes;
    for (int i = 0; i < 40; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
    uint64_t h = 0;
    for (size_t n = 0; n <= bytes.size(); ++n) {
        const std::unique_ptr<char[]> key(new char[n]);
        std::memcpy(key.get(), bytes.data() + bytes.size() - n, n);
        h = mix64(h ^ hash_bytes(std::string_view(key.get(), n)));
    }
    EXPECT_EQ(h, 0x29f4a52f09e2b556ull);
    EXPECT_EQ(hash_bytes("abcdefg"), 0x6e0da5d286b5c00full);
    EXPECT_EQ(hash_bytes("the"), 0x2aa805f1145e65cbull);
    // The tokenizer's hash of a key read with the 16 bytes from its start
    // (here exactly 16, the rest not the key's) is the same.
    const std::unique_ptr<char[]> window(new char[16]);
    for (size_t n = 0; n <= 16; ++n) {
        std::memcpy(window.get(), bytes.data() + n, 16);
        EXPECT_EQ(key_hash::short_in_window(window.get(), n), hash_bytes(std::string_view(window.get(), n))) << n;
    }
}

TEST(VocabIndexMap, LookupsAfterGrowth) {
    VocabIndex idx;
    for (int i = 0; i < 5000; ++i) idx.insert_or_assign("k" + std::to_string(i), i);
    idx.insert_or_assign("", -1);
    idx.insert_or_assign(std::string("a\0b", 3), -2);
    idx.insert_or_assign("k17", 170);  // overwrite keeps one entry
    EXPECT_EQ(idx.size(), 5002u);
    for (int i = 0; i < 5000; ++i) {
        const auto it = idx.find("k" + std::to_string(i));
        ASSERT_NE(it, idx.end()) << i;
        ASSERT_EQ(it->second, i == 17 ? 170 : i);
    }
    EXPECT_EQ(idx.find("")->second, -1);
    EXPECT_EQ(idx.find(std::string("a\0b", 3))->second, -2);
    for (const std::string& absent : std::vector<std::string>{"a", "k5000", "K1", "k1 ", std::string("a\0c", 3)})
        EXPECT_EQ(idx.find(absent), idx.end()) << absent;
}
