// The context method's priming tables: counted from a corpus, written,
// read back and written again to the same bytes; the built-in tables read
// and written back unchanged; what a reader accepts, ignores and refuses.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

#include "context.h"
#include "vocab.h"

using namespace tessik;

namespace {

// Built on the first call and shared by all the tests, so the word list is partitioned once; the
// reference stays valid until the program ends.
const VocabData& vocabulary() {
    static const VocabData vd = partition_wordlist(embedded_wordlist_text());
    return vd;
}

// Lines of vocabulary words (some capitalized or upper case), words outside
// it, numbers and punctuation, with one space, none, tabs and blank lines
// between them: every kind of count the tables keep.
std::string corpus(uint32_t seed, size_t lines) {
    // The same seed and line count give the same text, since every choice comes from one generator
    // drawn in a fixed order. Adding or moving a draw changes everything after it.
    const VocabData& vd = vocabulary();
    std::mt19937 rng(seed);
    const char* punct[] = {".", ",", "!", "?", ";", ":", "-", "\"", "(", ")"};
    // Half the entries are a single space, so that spacing dominates; the empty entry joins two
    // words directly, and the last one breaks the line early.
    const char* spacing[] = {" ", " ", " ", " ", "", "  ", "\t", " \n"};
    const char* outside[] = {"Zorblax", "qwfp", "Xy", "frobnicate", "Quux", "zzyzx"};
    std::string text;
    for (size_t l = 0; l < lines; ++l) {
        const int words = 3 + static_cast<int>(rng() % 15);
        for (int w = 0; w < words; ++w) {
            // Out of 20 values, 14 pick a vocabulary word and 2 each pick punctuation, a number
            // and an outside word.
            const uint32_t kind = rng() % 20;
            std::string word;
            if (kind < 14) {
                // Frequent words most of the time, so that contexts repeat.
                const size_t index = rng() % 4 == 0 ? rng() % 3000 : rng() % 60;
                // The modulo keeps the index in range when the vocabulary has fewer than 3000
                // entries.
                word = vd.vocab[index % vd.vocab.size()];
                // Tests the first seven characters only, so longer entries with this prefix are
                // replaced as well.
                if (word.compare(0, 7, "padding") == 0) word = "the";
                if (rng() % 6 == 0) word[0] = upper_byte(word[0]);
                if (rng() % 40 == 0)
                    for (char& ch : word) ch = upper_byte(ch);
            } else if (kind < 16) {
                word = punct[rng() % std::size(punct)];
            } else if (kind < 18) {
                word = std::to_string(rng() % 2000);
            } else {
                word = outside[rng() % std::size(outside)];
            }
            text += word;
            text += spacing[rng() % std::size(spacing)];
        }
        text += rng() % 10 == 0 ? "\n\n" : "\n";
    }
    return text;
}

// The seed 1 case below, which requires its sections to be non-empty, counts with these limits.
ContextPruning low_pruning() {
    ContextPruning p;
    p.min_count_order2 = 2;
    p.min_count_order1 = 2;
    p.max_successors = 40;
    p.extra_min_count = 3;
    p.max_extra_keys = 50;
    p.word_min_count = 2;
    return p;
}

}  // namespace

TEST(ContextTables, CountedTablesReadAndWriteBackTheSameBytes) {
    const VocabData& vd = vocabulary();
    struct Case {
        uint32_t seed;
        size_t lines;
        ContextPruning pruning;
    };
    // Covers low limits, the default limits on a corpus of the same size, and a corpus of only 40
    // lines.
    for (const Case& c : {Case{1, 3000, low_pruning()}, Case{2, 3000, ContextPruning{}}, Case{3, 40, low_pruning()}}) {
        SCOPED_TRACE(c.seed);
        const std::string bytes = count_context_tables(corpus(c.seed, c.lines), vd, c.pruning);
        const ContextTables t = load_context_tables(bytes, vd);
        EXPECT_EQ(t.serialized, bytes);
        EXPECT_EQ(save_context_tables(t), bytes);
        if (c.seed == 1) {
            // Every section holds something: the test covers them all.
            EXPECT_TRUE(t.primed());
            EXPECT_FALSE(t.extra_keys.empty());
            EXPECT_FALSE(t.order2_filter.empty());
            EXPECT_FALSE(t.spacing_counts.empty());
            size_t cased = 0;
            // The OR is nonzero as soon as one of the four counts is, so this counts words with
            // any casing data.
            for (const auto& row : t.word_casing) cased += (row[0] | row[1] | row[2] | row[3]) != 0;
            EXPECT_GT(cased, 0u);
        }
        // What the coder relies on: entries largest count first, sums right,
        // every order-2 key passes the filter.
        for (const PrimedContext& pc : t.contexts) {
            // Contexts own slices of one shared entry array, from first up to first + size. Counts
            // 5, 3, 3 pass with a sum of 11, as ties are allowed; 3, 5 fails.
            uint32_t sum = 0;
            for (uint32_t k = 0; k < pc.size; ++k) {
                sum += t.entries[pc.first + k].count;
                if (k > 0) EXPECT_GE(t.entries[pc.first + k - 1].count, t.entries[pc.first + k].count);
            }
            EXPECT_EQ(sum, pc.sum);
        }
        // A value of 0 marks a free slot. The check runs one way: a stored key must pass, while
        // nothing is asked about keys that are absent.
        for (const WideKeySlot& slot : t.order2.slots)
            if (slot.value != 0) EXPECT_TRUE(t.maybe_order2(slot.key()));
    }
}

TEST(ContextTables, BuiltInTablesWriteBackUnchanged) {
    const std::string bytes = embedded_context_tables();
    if (bytes.empty()) GTEST_SKIP() << "built without priming tables";
    const ContextTables t = load_context_tables(bytes, vocabulary());
    ASSERT_TRUE(t.primed());
    EXPECT_EQ(save_context_tables(t), bytes);
}

TEST(ContextTables, OtherVocabularyOrLayoutGivesEmptyTables) {
    const VocabData& vd = vocabulary();
    const std::string bytes = count_context_tables(corpus(4, 300), vd, low_pruning());
    std::vector<std::string> entries = vd.vocab;
    // The words and their number stay the same; only the order differs, and that must be enough to
    // reject the tables.
    std::swap(entries[0], entries[1]);
    const VocabData other = vocab_from_entries(entries);
    std::string newer = bytes;
    // Changes one character inside the magic and keeps its length. This must give empty tables,
    // whereas the unrelated header in MalformedBytesAreRefused must throw.
    newer[ctx::TABLES_MAGIC.size() - 2] = '9';
    for (const ContextTables& t : {load_context_tables(bytes, other), load_context_tables(newer, vd),
                                   load_context_tables("", vd)}) {
        EXPECT_FALSE(t.primed());
        EXPECT_TRUE(t.serialized.empty());
        // Unprimed tables still hold the default spacings, so this list is not empty like the
        // rest.
        EXPECT_EQ(t.spacings.size(), ctx::UNPRIMED_SPACINGS.size());
    }
}

TEST(ContextTables, MalformedBytesAreRefused) {
    const VocabData& vd = vocabulary();
    const std::string bytes = count_context_tables(corpus(5, 400), vd, low_pruning());
    // Passes only if loading throws invalid_argument with the expected text in its message;
    // another exception type escapes and fails the test.
    auto refused = [&](const std::string& b, const std::string& what) {
        try {
            load_context_tables(b, vd);
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(what), std::string::npos) << e.what();
            return;
        }
        ADD_FAILURE() << "accepted: " << what;
    };
    // Cut anywhere past the first line: truncated.
    std::mt19937 rng(7);
    // The remainder is below the number of bytes after the magic, so each cut keeps the whole
    // magic and loses at least one byte.
    for (int k = 0; k < 150; ++k)
        refused(bytes.substr(0, ctx::TABLES_MAGIC.size() + rng() % (bytes.size() - ctx::TABLES_MAGIC.size())),
                "truncated");
    refused(bytes + '\0', "bytes after the end");
    refused("not tessik tables\n", "unknown header");
    // Every 0xff byte says that another follows. Ten of them are too long whether or not a final
    // byte comes next; after nine the number could still end, so running out of input counts as
    // truncation.
    refused(std::string(ctx::TABLES_MAGIC) + std::string(10, '\xff') + '\x01', "varint too long");
    refused(std::string(ctx::TABLES_MAGIC) + std::string(10, '\xff'), "varint too long");
    refused(std::string(ctx::TABLES_MAGIC) + std::string(9, '\xff'), "truncated");
}
