/*
 * Builds, serializes and parses the tables of successor, casing, spacing and byte counts that
 * prime a context model for one vocabulary. count_context_tables turns a corpus into pruned,
 * scaled counts and returns them through save_context_tables as a compact byte string;
 * load_context_tables parses such a string, checks it and rebuilds the lookup structures that are
 * not stored. Writer and reader must visit the fields in the same order, since the format has no
 * field tags. Throughout, a symbol is a number: vocabulary words come first, the vocabulary size
 * itself stands for the text start, and extra keys follow it. Tables carry a hash of their
 * vocabulary, and the loader falls back to empty tables when it does not match.
 */
#include "context_tables.h"
#include "errors.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "context_keys.h"
#include "embedded_assets.h"
#include "tokenizer.h"

namespace tessik {

using namespace ctx;

namespace {

// ------------------------------------------------------------ bytes

struct Writer {
    std::string out;
    void varint(uint64_t v) { put_varint(out, v); }
    void byte(uint8_t b) { out.push_back(static_cast<char>(b)); }
    void string(std::string_view s) {
        varint(s.size());
        out += s;
    }
};

// Cursor over a view of the input, which must outlive it. Each malformed read ends in an
// AssetError through bad(), so callers need no error checks of their own.
struct Reader {
    std::string_view data;
    size_t pos = 0;

    [[noreturn]] static void bad(const char* what) {
        throw AssetError(std::string("malformed context tables: ") + what);
    }
    uint8_t byte() {
        if (pos >= data.size()) bad("truncated");
        return static_cast<uint8_t>(data[pos++]);
    }
    uint64_t varint() {
        const VarintRead v = read_varint(data, pos);
        if (v.too_long) bad("varint too long");
        if (v.truncated) bad("truncated");
        return v.value;
    }
    // Reads a varint and rejects it above limit, before the caller narrows it to a smaller type or
    // uses it as an allocation size or loop count.
    uint64_t bounded(uint64_t limit, const char* what) {
        const uint64_t v = varint();
        if (v > limit) bad(what);
        return v;
    }
};

// Fills tables.spacing_start from the spacing alphabet and class counts.
// Fills tables.spacing_start from the spacing alphabet and class counts.
void prepare_spacing_start(ContextTables& t) {
    const size_t n = t.spacings.size();
    for (int primed = 0; primed < 2; ++primed) {
        ContextTables::SpacingStart& start = t.spacing_start[primed];
        // The two variants differ only here: variant 0 keeps NEW_SPACING_ROW for each spacing,
        // while variant 1 overwrites it with the table's class counts, raised to at least 1 so
        // that no listed spacing has a zero count. Note the swapped indexing: by_class is
        // [spacing][class], spacing_by_class is [class][spacing].
        start.by_class.assign(n, NEW_SPACING_ROW);
        start.cum.resize(n + 2);
        start.totals = {};
        for (int c = 0; c < CONTEXT_WORD_CLASSES; ++c) {
            for (size_t s = 0; s < n; ++s)
                if (primed && s < t.spacing_by_class[c].size())
                    start.by_class[s][c] = std::max<uint32_t>(1, t.spacing_by_class[c][s]);
            for (size_t s = 0; s < n; ++s) start.totals[c] += start.by_class[s][c];
            // Needs the finished column and total of class c, so it runs last in the loop body.
            spacing_running_sums(start.by_class, start.totals, start.cum, c);
        }
    }
}

}  // namespace

// The hash depends on the order of the words as well as on their bytes, because each step mixes
// the previous state. Symbols are positions in the vocabulary, so a reordered vocabulary has to
// count as a different one.
uint64_t vocabulary_hash(const VocabData& vd) {
    uint64_t h = GOLDEN_GAMMA ^ vd.vocab.size();
    for (const std::string& w : vd.vocab) h = mix64(h ^ hash_bytes(w)) + w.size();
    return h;
}

// The tables used when there is nothing to prime from: the built-in spacings with uniform class
// counts, and no contexts or per-word rows. order1_by_symbol and spacing_first stay empty here, so
// their sizes must be checked before they are indexed by symbol.
ContextTables empty_context_tables(const VocabData& vd) {
    ContextTables t;
    t.vocab_size = static_cast<uint32_t>(vd.vocab.size());
    t.vocab_hash = vocabulary_hash(vd);
    t.spacings.assign(UNPRIMED_SPACINGS.begin(), UNPRIMED_SPACINGS.end());
    for (auto& row : t.spacing_by_class) row.assign(t.spacings.size(), NEW_SPACING_COUNT);
    prepare_spacing_start(t);
    return t;
}

// ------------------------------------------------------------ reading and writing

namespace {

// Strictly increasing values (symbols, keys) as the first value, then the
// gaps less one.
struct Ascending {
    // State of one list, so each list needs a fresh object on both sides. The values 3, 4, 9 are
    // written as 3, 0, 4 and read back as 3, 3+0+1 and 4+4+1.
    uint64_t last = 0;
    bool first = true;

    void write(Writer& w, uint64_t v) {
        // Requires v > last after the first value; an equal or smaller one would wrap around as
        // unsigned. Callers therefore sort before writing.
        w.varint(first ? v : v - last - 1);
        last = v;
        first = false;
    }
    uint64_t read(Reader& r) {
        last += r.varint() + (first ? 0 : 1);
        first = false;
        return last;
    }
};

// One context: escape, size, then its successors by increasing symbol with
// their counts.
void write_context(Writer& w, const ContextTables& t, const PrimedContext& pc) {
    // The sum of the counts is not written, since the loader adds it up again.
    w.varint(pc.escape);
    w.varint(pc.size);
    // Sorts a copy: loaded tables hold the entries by falling count, but the gap coding needs
    // increasing symbols.
    std::vector<PrimedEntry> by_symbol(t.entries.begin() + pc.first, t.entries.begin() + pc.first + pc.size);
    std::sort(by_symbol.begin(), by_symbol.end(),
              [](const PrimedEntry& a, const PrimedEntry& b) { return a.sym < b.sym; });
    Ascending syms;
    for (const PrimedEntry& e : by_symbol) {
        syms.write(w, e.sym);
        w.byte(static_cast<uint8_t>(e.count));
    }
}

}  // namespace

std::string save_context_tables(const ContextTables& t) {
    Writer w;
    w.out = std::string(TABLES_MAGIC);
    w.varint(t.vocab_size);
    w.varint(t.vocab_hash);
    w.varint(t.spacings.size());
    for (const std::string& sp : t.spacings) w.string(sp);
    w.varint(t.extra_keys.size());
    for (const std::string& key : t.extra_keys) w.string(key);
    for (const auto& row : t.casing_by_class)
        for (uint16_t c : row) w.varint(c);
    for (const auto& row : t.spacing_by_class)
        for (uint16_t c : row) w.varint(c);
    for (const auto& row : t.raw_bytes)
        for (uint16_t c : row) w.varint(c);

    // Rows by symbol: the words whose casing row holds a count, and those
    // with spacing counts.
    const uint32_t symbols = static_cast<uint32_t>(t.word_casing.size());
    std::vector<uint32_t> casing_words, spacing_words;
    for (uint32_t s = 0; s < symbols; ++s) {
        const auto& c = t.word_casing[s];
        // Rows of zeros are left out; the loader starts with zero rows for all symbols, so an
        // absent row reads back the same.
        if (c[0] | c[1] | c[2] | c[3]) casing_words.push_back(s);
        if (t.spacing_first[s + 1] > t.spacing_first[s]) spacing_words.push_back(s);
    }
    w.varint(casing_words.size());
    Ascending casing_syms;
    for (uint32_t s : casing_words) {
        casing_syms.write(w, s);
        for (uint8_t c : t.word_casing[s]) w.byte(c);
    }
    w.varint(spacing_words.size());
    Ascending spacing_syms;
    for (uint32_t s : spacing_words) {
        spacing_syms.write(w, s);
        w.varint(t.spacing_first[s + 1] - t.spacing_first[s]);
        for (uint32_t j = t.spacing_first[s]; j < t.spacing_first[s + 1]; ++j) {
            w.byte(t.spacing_counts[j].first);
            w.byte(t.spacing_counts[j].second);
        }
    }

    // Order-1 contexts by the previous symbol, order-2 ones by the key
    // (symbol before << 32 | previous symbol).
    std::vector<std::pair<uint64_t, uint32_t>> order1, order2;
    // Walking the symbols in order already yields increasing keys, so order1 needs no sort.
    for (uint32_t s = 0; s < t.order1_by_symbol.size(); ++s)
        if (t.order1_by_symbol[s] != NONE_CONTEXT) order1.emplace_back(s, t.order1_by_symbol[s]);
    // A slot holds the context index plus one, with 0 marking a free slot. Slots come in table
    // order rather than key order, hence the sort below.
    for (const WideKeySlot& slot : t.order2.slots)
        if (slot.value != 0) order2.emplace_back(slot.key(), slot.value - 1);
    std::sort(order2.begin(), order2.end());
    for (const auto* contexts : {&order1, &order2}) {
        w.varint(contexts->size());
        Ascending keys;
        for (const auto& [key, index] : *contexts) {
            keys.write(w, key);
            write_context(w, t, t.contexts[index]);
        }
    }
    for (uint16_t c : t.index_buckets) w.varint(c);
    // w.out is a member of a local, which a plain return would copy; the move avoids that.
    return std::move(w.out);
}

// Unusable input has two outcomes. Empty bytes, a known prefix with a different full header, or
// another vocabulary give empty tables; an unknown header or malformed content throws AssetError.
// The vocabulary is checked before the rest is parsed, because all later symbols have meaning only
// against it.
ContextTables load_context_tables(std::string_view bytes, const VocabData& vd) {
    if (bytes.empty()) return empty_context_tables(vd);
    Reader r{bytes};
    if (bytes.substr(0, TABLES_MAGIC_PREFIX.size()) != TABLES_MAGIC_PREFIX) Reader::bad("unknown header");
    if (bytes.substr(0, TABLES_MAGIC.size()) != TABLES_MAGIC) return empty_context_tables(vd);
    r.pos = TABLES_MAGIC.size();
    ContextTables t;
    t.vocab_size = static_cast<uint32_t>(r.varint());
    t.vocab_hash = r.varint();
    if (t.vocab_size != vd.vocab.size() || t.vocab_hash != vocabulary_hash(vd)) return empty_context_tables(vd);
    const uint32_t v = t.vocab_size;
    const size_t spacing_count = r.bounded(TABLES_MAX_SPACINGS, "too many spacings");
    if (spacing_count == 0) Reader::bad("no spacings");
    for (size_t k = 0; k < spacing_count; ++k) {
        const size_t len = r.bounded(MAX_TOKEN_BYTES, "spacing too long");
        // substr would silently return a shorter string if len ran past the end, so the length is
        // checked against the remaining bytes first.
        if (len > bytes.size() - r.pos) Reader::bad("truncated");
        std::string sp(bytes.substr(r.pos, len));
        r.pos += len;
        for (char c : sp)
            if (space_byte_index(c) < 0) Reader::bad("spacing holds a non-space byte");
        // A spacing is referred to by its position in this list, so a repeated one would have two
        // indices.
        if (std::find(t.spacings.begin(), t.spacings.end(), sp) != t.spacings.end()) Reader::bad("repeated spacing");
        t.spacings.push_back(std::move(sp));
    }
    const size_t extra_count = r.bounded(TABLES_MAX_EXTRA_KEYS, "too many extra keys");
    for (size_t k = 0; k < extra_count; ++k) {
        const size_t len = r.bounded(MAX_TOKEN_BYTES, "extra key too long");
        if (len > bytes.size() - r.pos) Reader::bad("truncated");
        std::string key(bytes.substr(r.pos, len));
        r.pos += len;
        // A key that is also a vocabulary word would have two symbols, so extra keys must lie
        // outside the vocabulary.
        if (key.empty() || vd.vocab_to_idx.find(key)) Reader::bad("extra key empty or in the vocabulary");
        // extra_index maps to the position k, not to the symbol, which is v + 1 + k.
        if (!t.extra_index.emplace(key, static_cast<uint32_t>(k)).second) Reader::bad("repeated extra key");
        t.extra_keys.push_back(std::move(key));
    }
    // Symbols below `symbols` have statistics; v itself is the text start.
    const uint32_t symbols = v + 1 + static_cast<uint32_t>(extra_count);
    for (auto& row : t.casing_by_class)
        for (uint16_t& c : row) c = static_cast<uint16_t>(r.bounded(TABLES_MAX_CLASS_COUNT, "casing class count"));
    for (auto& row : t.spacing_by_class) {
        row.resize(spacing_count);
        for (uint16_t& c : row) c = static_cast<uint16_t>(r.bounded(TABLES_MAX_CLASS_COUNT, "spacing class count"));
    }
    for (auto& row : t.raw_bytes)
        for (uint16_t& c : row)
            c = static_cast<uint16_t>(std::max<uint64_t>(1, r.bounded(TABLES_MAX_CLASS_COUNT, "byte count")));

    t.word_casing.assign(symbols, {0, 0, 0, 0});
    const size_t casing_words = r.bounded(symbols, "casing word count");
    Ascending casing_syms;
    for (size_t k = 0; k < casing_words; ++k) {
        const uint64_t sym = casing_syms.read(r);
        // The text start is a position and not a word, so it cannot have casing counts; the same
        // holds for spacing rows and successors below.
        if (sym >= symbols || sym == v) Reader::bad("casing symbol");
        for (uint8_t& c : t.word_casing[sym]) c = r.byte();
    }
    t.spacing_first.assign(static_cast<size_t>(symbols) + 1, 0);
    const size_t spacing_words = r.bounded(symbols, "spacing word count");
    // Lists are collected first because spacing_first needs an offset for each symbol, including
    // those without a list.
    std::vector<std::pair<uint32_t, std::vector<std::pair<uint8_t, uint8_t>>>> per_word;
    Ascending spacing_syms;
    for (size_t k = 0; k < spacing_words; ++k) {
        const uint64_t sym = spacing_syms.read(r);
        if (sym >= symbols || sym == v) Reader::bad("spacing symbol");
        const size_t n = r.bounded(spacing_count, "spacing list");
        std::vector<std::pair<uint8_t, uint8_t>> list;
        for (size_t j = 0; j < n; ++j) {
            const uint8_t s = r.byte();
            if (s >= spacing_count) Reader::bad("spacing index");
            // In increasing order, each once: the method keeps a word's
            // spacing counts so.
            if (j > 0 && s <= list.back().first) Reader::bad("spacing list out of order");
            list.emplace_back(s, r.byte());
        }
        per_word.emplace_back(static_cast<uint32_t>(sym), std::move(list));
    }
    {
        // Flattens the lists into spacing_counts, where word s owns the range from
        // spacing_first[s] up to spacing_first[s + 1]. If word 2 has three counts and word 5 has
        // one, the offsets are 0 for symbols 0 to 2, 3 for 3 to 5, and 4 from 6 on. One cursor is
        // enough because per_word is ordered by symbol.
        size_t next = 0;
        for (uint32_t s = 0; s < symbols; ++s) {
            t.spacing_first[s] = static_cast<uint32_t>(t.spacing_counts.size());
            if (next < per_word.size() && per_word[next].first == s) {
                t.spacing_counts.insert(t.spacing_counts.end(), per_word[next].second.begin(),
                                        per_word[next].second.end());
                ++next;
            }
        }
        // Closing offset, so that the last symbol's range has an end too.
        t.spacing_first[symbols] = static_cast<uint32_t>(t.spacing_counts.size());
    }
    t.order1_by_symbol.assign(symbols, NONE_CONTEXT);
    std::vector<uint64_t> order2_keys;
    for (int order = 1; order <= 2; ++order) {
        const size_t n = r.bounded(TABLES_MAX_CONTEXTS, "context count");
        if (order == 2) t.order2.reserve(n);
        Ascending keys;
        for (size_t k = 0; k < n; ++k) {
            const uint64_t key = keys.read(r);
            // The low half of the key is the previous symbol and the high half the one before it.
            // The text start is allowed in both, as the first tokens of a text have it as their
            // context. An order-1 key must have a zero high half, which also keeps it a valid
            // index into order1_by_symbol.
            const uint64_t prev = key & 0xFFFFFFFFu, before = key >> 32;
            if (prev >= symbols || before >= symbols || (order == 1 && before != 0)) Reader::bad("context key");
            PrimedContext pc;
            pc.escape = static_cast<uint32_t>(r.bounded(TABLES_MAX_ESCAPE, "escape count"));
            pc.sum = 0;
            pc.first = static_cast<uint32_t>(t.entries.size());
            pc.size = static_cast<uint32_t>(r.bounded(TABLES_MAX_SUCCESSORS, "context size"));
            // Each stored context has at least one successor and an escape count of at least 1, so
            // its total is never zero.
            if (pc.size == 0 || pc.escape == 0) Reader::bad("empty context");
            Ascending successors;
            for (uint32_t j = 0; j < pc.size; ++j) {
                const uint64_t s = successors.read(r);
                if (s >= symbols || s == v) Reader::bad("successor symbol");
                const uint8_t count = r.byte();
                if (count == 0 || count > TABLES_MAX_SUCCESSOR_COUNT) Reader::bad("successor count");
                pc.sum += count;
                t.entries.push_back({static_cast<uint32_t>(s), count});
            }
            // Puts the most frequent successors first. The entries were just appended by
            // increasing symbol and the sort is stable, so ties stay in symbol order and the
            // result is the same on each load. The range may run to entries.end() because this
            // context is still the last one.
            std::stable_sort(t.entries.begin() + pc.first, t.entries.end(),
                             [](const PrimedEntry& a, const PrimedEntry& b) { return a.count > b.count; });
            const uint32_t index = static_cast<uint32_t>(t.contexts.size());
            bool added = true;
            if (order == 2) {
                t.order2.insert(key, index, added);
                order2_keys.push_back(key);
            } else if (t.order1_by_symbol[key] == NONE_CONTEXT)
                t.order1_by_symbol[key] = index;
            else
                added = false;
            if (!added) Reader::bad("repeated context");
            t.contexts.push_back(pc);
        }
    }
    // Builds a bit filter over the order-2 keys: a key with any of its bits clear is certainly not
    // in order2, while one with all bits set may or may not be. Without order-2 contexts the
    // filter stays empty.
    if (!order2_keys.empty()) {
        // Doubles the size until there are at least 14 bits per key. For 1000 keys, 14000 bits are
        // needed, which gives 256 words or 16384 bits. The power of two is what lets mask select a
        // bit position.
        size_t words = 1;
        while (words * 64 < order2_keys.size() * 14) words <<= 1;
        t.order2_filter.assign(words, 0);
        const uint64_t mask = words * 64 - 1;
        for (uint64_t key : order2_keys)
            for (uint64_t bit : ContextTables::order2_filter_bits(key, mask))
                t.order2_filter[bit / 64] |= uint64_t{1} << (bit % 64);
    }
    for (uint16_t& c : t.index_buckets)
        c = static_cast<uint16_t>(r.bounded(TABLES_MAX_BUCKET_COUNT, "index bucket count"));
    // Leftover bytes mean that the fields were not read as they were written, so they are
    // rejected.
    if (r.pos != bytes.size()) Reader::bad("bytes after the end");
    t.serialized = std::string(bytes);
    // Derived from spacings and spacing_by_class, so both must be complete by now.
    prepare_spacing_start(t);
    return t;
}

// Joins the chunks in array order, which matters because they are consecutive pieces of one byte
// string. Each call builds a new string.
std::string embedded_context_tables() {
    std::string out;
    for (std::string_view chunk : EMBEDDED_CONTEXT_CHUNKS) out += chunk;
    return out;
}

std::string embedded_word_tables() {
    std::string out;
    for (std::string_view chunk : EMBEDDED_WORD_TABLES_CHUNKS) out += chunk;
    return out;
}

// ------------------------------------------------------------ counting

namespace {

struct Successor {
    uint32_t sym;
    uint64_t count;
};

// Width of a symbol in the packed keys used for counting. An order-2 observation holds three
// symbols in 63 bits, as before << 42 | previous << 21 | successor; an order-1 one holds two.
constexpr int SYM_BITS = 21;
constexpr uint64_t SYM_MASK = (uint64_t{1} << SYM_BITS) - 1;

constexpr size_t SPACING_ALPHABET = 24;
// Rows are scaled to these totals: a word's own casing and spacing rows,
// the class rows, the index buckets.
constexpr uint64_t WORD_TABLE_CAP = 64;
constexpr uint64_t CLASS_TABLE_CAP = 1024;
constexpr uint64_t BUCKET_TABLE_CAP = 8192;
constexpr size_t MAX_EXTRA_KEYS = 65536;
constexpr size_t MAX_EXTRA_KEY_BYTES = 64;

// Adds the pruned contexts of one order to `t` (their entries by symbol).
// For order 1, the mass of every successor left out (the words an order-1
// context cannot predict) is added to `index_buckets`, the prior of the
// words coded by index.
void add_contexts(ContextTables& t, std::vector<uint64_t>& packed, int order, uint32_t first_extra, uint32_t other,
                  const ContextPruning& pruning, std::array<uint64_t, CONTEXT_INDEX_BUCKETS>* index_buckets) {
    const size_t max_successors = pruning.max_successors;
    // Sorting brings equal contexts together, and equal successors within them, so the loops below
    // can count runs without a hash table.
    std::sort(packed.begin(), packed.end());
    struct Out {
        uint64_t key;
        uint64_t escape;
        std::vector<std::pair<uint32_t, uint8_t>> entries;
    };
    std::vector<Out> outs;
    const uint64_t min_count = order == 2 ? pruning.min_count_order2 : pruning.min_count_order1;
    size_t i = 0;
    std::vector<Successor> succ;
    while (i < packed.size()) {
        const uint64_t ctx = packed[i] >> SYM_BITS;
        succ.clear();
        // total and distinct cover all successors seen in this context, including `other` and
        // those pruned below, because the escape count is derived from them.
        uint64_t total = 0, distinct = 0;
        while (i < packed.size() && (packed[i] >> SYM_BITS) == ctx) {
            const uint32_t s = static_cast<uint32_t>(packed[i] & SYM_MASK);
            uint64_t c = 0;
            while (i < packed.size() && packed[i] == ((ctx << SYM_BITS) | s)) ++c, ++i;
            total += c;
            ++distinct;
            if (s != other && c >= min_count)
                succ.push_back({s, c});
            else if (s < first_extra && index_buckets)
                (*index_buckets)[vocab_bucket(s).bucket] += c;
        }
        // A context with no successor left is dropped as a whole; when index_buckets is given, its
        // vocabulary words have already been added there.
        if (succ.empty()) continue;
        // Most frequent first, so that the cut to max_successors drops the rarest. The symbol
        // breaks ties and makes the choice reproducible.
        std::sort(succ.begin(), succ.end(), [](const Successor& a, const Successor& b) {
            return a.count != b.count ? a.count > b.count : a.sym < b.sym;
        });
        if (succ.size() > max_successors) {
            if (index_buckets)
                for (size_t k = max_successors; k < succ.size(); ++k)
                    if (succ[k].sym < first_extra) (*index_buckets)[vocab_bucket(succ[k].sym).bucket] += succ[k].count;
            succ.resize(max_successors);
        }
        // Maps the largest count to TABLES_MAX_SUCCESSOR_COUNT when it is above that; otherwise
        // the scale is 1 and counts stay as they are. The first successor thus never rounds to
        // zero, so each context written has an entry.
        const double scale = std::max(1.0, static_cast<double>(succ.front().count) / TABLES_MAX_SUCCESSOR_COUNT);
        Out o;
        const uint64_t prev = ctx & SYM_MASK, before = ctx >> SYM_BITS;
        // Repacks the 21-bit fields into the 32-bit halves used by the tables and the file format.
        o.key = order == 2 ? ((before << 32) | prev) : prev;
        uint64_t kept = 0;
        for (const Successor& s : succ) {
            const uint64_t c = static_cast<uint64_t>(std::lround(static_cast<double>(s.count) / scale));
            // Counts fall along the list, so once one rounds to zero the rest would too. They are
            // not added to kept, which moves their mass into the escape count.
            if (c == 0) break;
            o.entries.emplace_back(s.sym, static_cast<uint8_t>(std::min<uint64_t>(TABLES_MAX_SUCCESSOR_COUNT, c)));
            kept += s.count;
        }
        // One for each distinct successor plus the occurrences of those not kept, on the same
        // scale as the counts. With counts 5, 3 and 1, a minimum count of 2 and scale 1, total is
        // 9, kept is 8 and distinct is 3, so the escape is 3 + 1 = 4.
        const double esc = static_cast<double>(distinct + (total - kept)) / scale;
        o.escape = std::clamp<uint64_t>(static_cast<uint64_t>(std::lround(esc)), 1, TABLES_MAX_ESCAPE);
        std::sort(o.entries.begin(), o.entries.end());
        outs.push_back(std::move(o));
    }
    for (const Out& o : outs) {
        PrimedContext pc{static_cast<uint32_t>(t.entries.size()), static_cast<uint32_t>(o.entries.size()),
                         static_cast<uint32_t>(o.escape), 0};
        for (const auto& [sym, count] : o.entries) {
            t.entries.push_back({sym, count});
            pc.sum += count;
        }
        const uint32_t index = static_cast<uint32_t>(t.contexts.size());
        t.contexts.push_back(pc);
        bool added;
        if (order == 2)
            t.order2.insert(o.key, index, added);
        else
            t.order1_by_symbol[o.key] = index;
    }
}

// counts at least 1.
template <class T>
std::vector<uint64_t> capped(const T& row, uint64_t cap) {
    // Scales a row down only when its total exceeds cap, and keeps nonzero counts nonzero. With
    // cap 64, the row 300, 1, 0 becomes 64, 1, 0: rounding can push the sum slightly past the cap,
    // but no single value exceeds it, which the callers' narrowing casts rely on. A row of zeros
    // comes back unchanged, with no division.
    uint64_t total = 0;
    for (auto c : row) total += c;
    std::vector<uint64_t> out;
    for (auto c : row) {
        uint64_t v = total > cap ? static_cast<uint64_t>(std::llround(static_cast<double>(c) * cap / total)) : c;
        if (c > 0 && v == 0) v = 1;
        out.push_back(v);
    }
    return out;
}

}  // namespace

// Works in two passes over the corpus, because the symbols of the extra keys must be fixed before
// contexts can be packed. Counts are collected at full size, then pruned and scaled into the
// tables.
std::string count_context_tables(std::string_view corpus, const VocabData& vd, const ContextPruning& pruning) {
    const uint32_t v = static_cast<uint32_t>(vd.vocab.size());
    // The highest symbol in use is v + 1 + the number of extra keys, and it must fit in SYM_BITS
    // or packed keys would run into each other. The limit allows for the largest possible number
    // of extra keys.
    if (v + MAX_EXTRA_KEYS + 2 > SYM_MASK) throw AssetError("vocabulary too large for context tables");

    // The corpus in pieces of about 4 MB cut at line ends.
    auto for_each_piece = [&](auto&& fn) {
        size_t pos = 0;
        while (pos < corpus.size()) {
            size_t end = std::min(corpus.size(), pos + (size_t{4} << 20));
            if (end < corpus.size()) {
                // Looks for the line end after the target size, so a piece can be longer than 4 MB
                // but a line is never split. With no further newline, the rest of the corpus forms
                // one piece.
                const size_t nl = corpus.find('\n', end);
                end = nl == std::string_view::npos ? corpus.size() : nl + 1;
            }
            const TokenizedView tv = tokenize_views(corpus.substr(pos, end - pos), vd.vocab_to_idx);
            pos = end;
            // One entry for each distinct word of the piece, indexed by word id: its key and its
            // casing number, which is negative when the word has no casing to count.
            std::vector<std::pair<std::string, int>> keys;
            keys.reserve(tv.words.size());
            for (std::string_view w : tv.words) keys.push_back(key_of(w));
            fn(tv, keys);
        }
    };

    // First pass: the extra keys.
    std::unordered_map<std::string, uint64_t> outside;
    for_each_piece([&](const TokenizedView& tv, const std::vector<std::pair<std::string, int>>& keys) {
        // Counts by word id first, so the vocabulary lookup and the string map are touched once
        // per distinct word instead of once per token. Several words can share a key, and their
        // counts add up in `outside`.
        std::vector<uint64_t> counts(keys.size(), 0);
        for (uint32_t wid : tv.word_ids) ++counts[wid];
        for (size_t k = 0; k < keys.size(); ++k)
            if (keys[k].first.size() <= MAX_EXTRA_KEY_BYTES && !vd.vocab_to_idx.find(keys[k].first))
                outside[keys[k].first] += counts[k];
    });
    std::vector<std::pair<uint64_t, std::string>> extras;
    for (auto& [key, c] : outside)
        if (c >= pruning.extra_min_count) extras.emplace_back(c, key);
    std::unordered_map<std::string, uint64_t>().swap(outside);
    // The key breaks ties, so the symbols given to extra keys do not depend on the hash map's
    // iteration order.
    std::sort(extras.begin(), extras.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    if (extras.size() > std::min<size_t>(pruning.max_extra_keys, MAX_EXTRA_KEYS))
        extras.resize(std::min<size_t>(pruning.max_extra_keys, MAX_EXTRA_KEYS));
    std::unordered_map<std::string, uint32_t> extra_sym;
    for (size_t k = 0; k < extras.size(); ++k) extra_sym.emplace(extras[k].second, v + 1 + static_cast<uint32_t>(k));

    // `other` is one past the last symbol with statistics and stands for words in neither the
    // vocabulary nor the extra keys. Per-word arrays have size `other`, so it must be excluded
    // before indexing them.
    const uint32_t start = v, other = v + 1 + static_cast<uint32_t>(extras.size());
    std::vector<uint64_t> order2, order1;
    std::vector<std::array<uint64_t, 4>> word_casing(other, {0, 0, 0, 0});
    std::array<std::array<uint64_t, 4>, CONTEXT_CASE_CLASSES> casing_by_class{};
    std::array<std::array<uint64_t, 256>, CONTEXT_BYTE_CLASSES> raw_bytes{};
    std::array<uint64_t, CONTEXT_INDEX_BUCKETS> index_buckets{};
    std::unordered_map<std::string, uint32_t> spacing_ids;
    std::vector<uint64_t> spacing_totals;
    std::vector<uint64_t> word_spacings;  // (symbol, word class, spacing id) per token

    // Returns the spacing's id, numbered by first appearance, and also counts one occurrence, so
    // it must be called exactly once per token.
    auto spacing_id = [&](std::string_view sp) {
        auto [it, added] = spacing_ids.try_emplace(std::string(sp), static_cast<uint32_t>(spacing_totals.size()));
        if (added) spacing_totals.push_back(0);
        ++spacing_totals[it->second];
        return it->second;
    };

    for_each_piece([&](const TokenizedView& tv, const std::vector<std::pair<std::string, int>>& keys) {
        // Two tracks: the text as one run, and every line taken as a text.
        uint32_t s1 = start, s2 = start, l1 = start, l2 = start;
        int case_class = CASE_AT_START;
        std::vector<uint32_t> syms(keys.size());
        for (size_t k = 0; k < keys.size(); ++k) {
            const VocabIndex::value_type* it = vd.vocab_to_idx.find(keys[k].first);
            const auto e = extra_sym.find(keys[k].first);
            syms[k] = it ? static_cast<uint32_t>(it->second) : e != extra_sym.end() ? e->second : other;
        }
        for (size_t t = 0; t < tv.tokens.size(); ++t) {
            const uint32_t wid = tv.word_ids[t];
            const uint32_t s = syms[wid];
            const int casing = keys[wid].second;
            const std::string_view sp = tv.tokens[t].second;
            // `other` is never part of a context, but it is recorded as a successor so that
            // add_contexts can count it towards the escape.
            if (s1 != other && s2 != other) order2.push_back((((uint64_t{s2} << SYM_BITS) | s1) << SYM_BITS) | s);
            if (s1 != other) order1.push_back((uint64_t{s1} << SYM_BITS) | s);
            // The line track adds an observation only where it differs from the running one, to
            // avoid counting twice. For a, b, newline, c, d: c is counted after (a, b) and after
            // (start, start), d after (b, c) and after (start, c), but for order 1 d is counted
            // after c just once.
            if ((l1 != s1 || l2 != s2) && l1 != other && l2 != other)
                order2.push_back((((uint64_t{l2} << SYM_BITS) | l1) << SYM_BITS) | s);
            if (l1 != s1 && l1 != other) order1.push_back((uint64_t{l1} << SYM_BITS) | s);
            if (casing >= 0) {
                if (s != other) ++word_casing[s][casing];
                ++casing_by_class[case_class][casing];
            }
            // Words without a symbol feed the byte counts, each byte under the class of the byte
            // before it, with -1 at the start of the word.
            if (s == other) {
                int prev = -1;
                for (char c : keys[wid].first) {
                    ++raw_bytes[byte_class_of(prev)][static_cast<uint8_t>(c)];
                    prev = static_cast<uint8_t>(c);
                }
            }
            const int wc = word_class_of(keys[wid].first);
            // Packs spacing id, word class and symbol into one integer. The class is read back
            // through a two-bit mask, so class numbers must stay below 4.
            word_spacings.push_back((uint64_t{spacing_id(sp)} << 32) | (static_cast<uint64_t>(wc) << SYM_BITS) | s);
            const bool newline = sp.find('\n') != std::string_view::npos;
            case_class = next_case_class(newline, wc);
            s2 = s1;
            s1 = s;
            // The spacing follows its token, so a newline in it makes the next token the first of
            // a line. s2 and l2 must be set before s1 and l1 are overwritten.
            l2 = newline ? start : l1;
            l1 = newline ? start : s;
        }
    });

    // The spacing alphabet: the most frequent spacings.
    std::vector<std::pair<uint64_t, std::string>> by_freq;
    for (const auto& [sp, id] : spacing_ids) by_freq.emplace_back(spacing_totals[id], sp);
    std::sort(by_freq.begin(), by_freq.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    if (by_freq.size() > SPACING_ALPHABET) by_freq.resize(SPACING_ALPHABET);
    // The loader rejects tables without spacings, so a corpus with no tokens still gets one.
    if (by_freq.empty()) by_freq.emplace_back(1, " ");
    // Maps spacing ids to positions in the alphabet; -1 marks those cut off, whose tokens are
    // skipped in the spacing counts below.
    std::vector<int> alphabet_of(spacing_totals.size(), -1);
    // find, not []: the fallback space of a corpus without spacings has no id.
    for (size_t k = 0; k < by_freq.size(); ++k)
        if (const auto it = spacing_ids.find(by_freq[k].second); it != spacing_ids.end())
            alphabet_of[it->second] = static_cast<int>(k);
    const size_t a = by_freq.size();
    std::vector<std::vector<uint64_t>> word_spacing(other);
    std::array<std::vector<uint64_t>, CONTEXT_WORD_CLASSES> spacing_by_class;
    for (auto& row : spacing_by_class) row.assign(a, 0);
    for (uint64_t ws : word_spacings) {
        const int sid = alphabet_of[ws >> 32];
        if (sid < 0) continue;
        const uint32_t s = static_cast<uint32_t>(ws & SYM_MASK);
        const int wc = static_cast<int>((ws >> SYM_BITS) & 3);
        ++spacing_by_class[wc][sid];
        if (s != other && s != start) {
            // Rows are allocated on first use, so words without a counted spacing keep an empty
            // one, whose total is 0.
            if (word_spacing[s].empty()) word_spacing[s].assign(a, 0);
            ++word_spacing[s][sid];
        }
    }
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<uint64_t>().swap(word_spacings);

    // Serves only as input for save_context_tables: extra_index, order2_filter and spacing_start
    // stay unfilled, as the loader builds them.
    ContextTables t;
    t.vocab_size = v;
    t.vocab_hash = vocabulary_hash(vd);
    for (const auto& [count, sp] : by_freq) t.spacings.push_back(sp);
    for (const auto& [count, key] : extras) t.extra_keys.push_back(key);
    for (int c = 0; c < CONTEXT_CASE_CLASSES; ++c) {
        const std::vector<uint64_t> row = capped(casing_by_class[c], CLASS_TABLE_CAP);
        for (int k = 0; k < 4; ++k) t.casing_by_class[c][k] = static_cast<uint16_t>(row[k]);
    }
    for (int c = 0; c < CONTEXT_WORD_CLASSES; ++c)
        for (uint64_t x : capped(spacing_by_class[c], CLASS_TABLE_CAP))
            t.spacing_by_class[c].push_back(static_cast<uint16_t>(std::max<uint64_t>(x, 1)));
    for (int c = 0; c < CONTEXT_BYTE_CLASSES; ++c) {
        const std::vector<uint64_t> row = capped(raw_bytes[c], TABLES_MAX_CLASS_COUNT);
        for (int b = 0; b < 256; ++b) t.raw_bytes[c][b] = static_cast<uint16_t>(std::max<uint64_t>(row[b], 1));
    }

    // A word's own rows (the symbols in `other`'s range: vocabulary and
    // extra keys; the text start has none).
    t.word_casing.assign(other, {0, 0, 0, 0});
    t.spacing_first.assign(size_t{other} + 1, 0);
    for (uint32_t s = 0; s < other; ++s) {
        t.spacing_first[s] = static_cast<uint32_t>(t.spacing_counts.size());
        if (s == start) continue;
        const auto& c = word_casing[s];
        // A word's own casing row is kept when it is seen often enough and
        // is not nearly always lower case (the class counts cover those).
        const uint64_t cased = c[0] + c[1] + c[2] + c[3];
        // Compares the lower-case share with 90 percent in integers: with 89 of 100 lower case,
        // 890 < 900 keeps the row, while 90 of 100 drops it.
        if (cased >= pruning.word_min_count && c[0] * 10 < cased * 9) {
            const std::vector<uint64_t> row = capped(c, WORD_TABLE_CAP);
            for (int k = 0; k < 4; ++k) t.word_casing[s][k] = static_cast<uint8_t>(row[k]);
        }
        // Its spacing row when seen often enough, and for words that do not
        // end in a word byte at a lower threshold (their spacing is their own).
        uint64_t total = 0;
        for (uint64_t x : word_spacing[s]) total += x;
        // Vocabulary words ending in a word byte need four times the minimum, so with
        // word_min_count 10 their row is kept from 40 tokens on. Extra keys lie above v, are never
        // plain and use the lower threshold.
        const bool plain =
            s < v && !vd.vocab[s].empty() && is_word_byte(static_cast<unsigned char>(vd.vocab[s].back()));
        if (total >= pruning.word_min_count * (plain ? 4 : 1)) {
            // Only nonzero counts are stored, as pairs of alphabet position and count. j rises,
            // which gives the strictly increasing order the loader insists on.
            const std::vector<uint64_t> row = capped(word_spacing[s], WORD_TABLE_CAP);
            for (size_t j = 0; j < row.size(); ++j)
                if (row[j] > 0) t.spacing_counts.emplace_back(static_cast<uint8_t>(j), static_cast<uint8_t>(row[j]));
        }
    }
    t.spacing_first[other] = static_cast<uint32_t>(t.spacing_counts.size());
    // Must be sized before add_contexts, which writes to it by symbol.
    t.order1_by_symbol.assign(other, NONE_CONTEXT);
    // Order 1 also fills index_buckets, so it has to run before they are capped below; order 2
    // passes nullptr and leaves them alone.
    add_contexts(t, order1, 1, v, other, pruning, &index_buckets);
    std::vector<uint64_t>().swap(order1);
    add_contexts(t, order2, 2, v, other, pruning, nullptr);
    const std::vector<uint64_t> buckets = capped(index_buckets, BUCKET_TABLE_CAP);
    for (int k = 0; k < CONTEXT_INDEX_BUCKETS; ++k) t.index_buckets[k] = static_cast<uint16_t>(buckets[k]);
    return save_context_tables(t);
}

}  // namespace tessik
