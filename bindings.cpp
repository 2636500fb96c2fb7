// The Python module: codec objects, the default codec behind the module
// functions, and the one place where engine errors become Python exceptions.
//
// A codec's assets (word list and router state) are built once and never
// change afterwards, so any number of calls may share them. Every engine call
// runs with the interpreter lock released; the default codec is read and
// replaced only while the lock is held, and a call keeps the assets it
// started with even if `init` or `train` replaces them meanwhile.
#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec.h"
#include "context.h"
#include "format.h"
#include "parse.h"
#include "router.h"
#include "vocab.h"

using namespace tessik;

namespace py = pybind11;
using namespace py::literals;

// The text argument of the module functions: a str (as UTF-8), bytes or a
// bytearray, as the binding library converts them to a string, but safe to
// read with the interpreter lock released: a bytearray, which another thread
// could resize meanwhile, is copied.
// The UTF-8 form of a str, valid while `holder` lives. An ASCII str is its
// own UTF-8 and is read in place. Any other str is encoded into a bytes object
// for the call: Python's cached UTF-8 form (PyUnicode_AsUTF8AndSize) would
// stay inside the caller's str after the call, as large again as the text.
// Null (with the Python error set) when the str holds a lone surrogate.
const char* utf8_of(PyObject* str, Py_ssize_t& size, py::object& holder) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(str) < 0) return nullptr;
#endif
    if (PyUnicode_IS_ASCII(str)) return PyUnicode_AsUTF8AndSize(str, &size);
    holder = py::reinterpret_steal<py::object>(PyUnicode_AsUTF8String(str));
    if (!holder) return nullptr;
    size = PyBytes_GET_SIZE(holder.ptr());
    return PyBytes_AS_STRING(holder.ptr());
}

// True when the str holds a code point that UTF-8 cannot carry (a lone
// surrogate: a str never pairs them).
template <class Char>
bool has_surrogate(const Char* cp, Py_ssize_t n) {
    // No early exit, so that the loop is vectorized: a text is checked whole.
    unsigned found = 0;
    for (Py_ssize_t i = 0; i < n; ++i) found |= (static_cast<uint32_t>(cp[i]) & ~uint32_t{0x7FF}) == 0xD800u;
    return found != 0;
}

bool has_surrogate(PyObject* str) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(str);
    switch (PyUnicode_KIND(str)) {
        case PyUnicode_1BYTE_KIND: return false;
        case PyUnicode_2BYTE_KIND: return has_surrogate(PyUnicode_2BYTE_DATA(str), n);
        default: return has_surrogate(PyUnicode_4BYTE_DATA(str), n);
    }
}

// A str that is not ASCII is kept as it is until its UTF-8 is asked for:
// the classic compressor reads it in parts instead (StrParts).
struct TextArg {
    std::string_view borrowed;
    std::string owned;
    bool is_owned = false;
    py::object str;           // a str that is not ASCII and holds no lone surrogate
    mutable py::object utf8;  // its UTF-8, once view() made it

    // Hold the interpreter lock.
    std::string_view view() const {
        if (str) {
            if (!utf8) {
                Py_ssize_t size = 0;
                if (!utf8_of(str.ptr(), size, utf8)) throw py::error_already_set();
            }
            return std::string_view(PyBytes_AS_STRING(utf8.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(utf8.ptr())));
        }
        return is_owned ? std::string_view(owned) : borrowed;
    }
};

namespace pybind11::detail {
template <>
struct type_caster<TextArg> {
    PYBIND11_TYPE_CASTER(TextArg, const_name("str"));

    bool load(handle src, bool) {
        PyObject* obj = src.ptr();
        if (PyUnicode_Check(obj)) {
#if PY_VERSION_HEX < 0x030C0000
            if (PyUnicode_READY(obj) < 0) {
                PyErr_Clear();
                return false;
            }
#endif
            if (!PyUnicode_IS_ASCII(obj)) {
                if (has_surrogate(obj)) return false;  // not UTF-8 encodable: an incompatible argument
                value.str = py::reinterpret_borrow<py::object>(obj);
                return true;
            }
            Py_ssize_t size = 0;
            const char* data = utf8_of(obj, size, value.utf8);
            if (!data) {
                PyErr_Clear();
                return false;
            }
            value.borrowed = std::string_view(data, static_cast<size_t>(size));
            return true;
        }
        if (PyBytes_Check(obj)) {
            value.borrowed = std::string_view(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
            return true;
        }
        if (PyByteArray_Check(obj)) {
            value.owned.assign(PyByteArray_AS_STRING(obj), static_cast<size_t>(PyByteArray_GET_SIZE(obj)));
            value.is_owned = true;
            return true;
        }
        return false;
    }
};
}  // namespace pybind11::detail

namespace {


enum class Method { classic, context };

// One set of assets: a word list and a router state that fit each other,
// the engine derived from them once, the coding method, the context
// method's priming tables (context only) and the fingerprint that names them.
struct CodecAssets {
    std::shared_ptr<const VocabData> vocab;
    TransitionMatrix matrix;
    CodecEngine engine;
    Method method = Method::classic;
    std::shared_ptr<const ContextTables> tables;
    std::string fingerprint;
};
using AssetsPtr = std::shared_ptr<const CodecAssets>;

// The assets behind `init`, `compress`, `decompress` and `train`; empty until
// the first of them runs. Only touched while holding the interpreter lock.
AssetsPtr g_default_assets;

void check_vocab(const VocabData& vd) {
    if (vd.expert_size > MAX_EXPERT_SIZE)
        throw std::invalid_argument("word list too long: " + std::to_string(vd.vocab.size()) +
                                    " entries give experts of " + std::to_string(vd.expert_size) +
                                    " words, at most 32768 are supported");
}

void check_router(const TransitionMatrix& matrix, const VocabData& vd, const std::string& origin) {
    const std::string problem = check_router_shape(matrix, vd.expert_count);
    if (!problem.empty()) throw std::invalid_argument(problem + ": '" + origin + "'");
}

// What the fingerprint covers: every vocabulary entry in index order and
// every router count, with their sizes, so that any change to either gives
// other bytes. The layout is fixed; fingerprints stay valid across versions.
std::string canonical_asset_bytes(const VocabData& vd, const TransitionMatrix& matrix) {
    std::string out = "tessik assets 1\n";
    auto put_u32 = [&out](uint32_t v) {
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    };
    put_u32(static_cast<uint32_t>(vd.expert_count));
    put_u32(static_cast<uint32_t>(vd.expert_size));
    put_u32(static_cast<uint32_t>(vd.vocab.size()));
    for (const std::string& w : vd.vocab) {
        put_u32(static_cast<uint32_t>(w.size()));
        out += w;
    }
    for (const auto& block : matrix)
        for (const auto& row : block)
            for (int v : row) put_u32(static_cast<uint32_t>(v));
    return out;
}

// BLAKE2b from the standard library, cut to 8 bytes: 16 hex digits.
std::string fingerprint_of(const std::string& canonical) {
    py::object digest = py::module_::import("hashlib").attr("blake2b")(
        py::bytes(canonical), "digest_size"_a = 8, "person"_a = py::bytes("tessik"));
    return digest.attr("hexdigest")().cast<std::string>();
}

// Builds assets from parts already checked; call with the interpreter lock
// held (the fingerprint is computed in Python). The context method adds its
// tables to what the fingerprint covers; classic fingerprints are unchanged.
AssetsPtr make_assets(std::shared_ptr<const VocabData> vocab, TransitionMatrix matrix, Method method = Method::classic,
                      std::shared_ptr<const ContextTables> tables = nullptr) {
    auto assets = std::make_shared<CodecAssets>();
    std::string canonical;
    {
        py::gil_scoped_release release;
        canonical = canonical_asset_bytes(*vocab, matrix);
        assets->engine = make_codec_engine(vocab, matrix);
        if (method == Method::context) {
            canonical += "tessik context method 1\n";
            canonical += tables->serialized;
        }
    }
    assets->fingerprint = fingerprint_of(canonical);
    assets->vocab = std::move(vocab);
    assets->matrix = std::move(matrix);
    assets->method = method;
    assets->tables = std::move(tables);
    return assets;
}

Method method_of(const std::string& name) {
    if (name == "classic") return Method::classic;
    if (name == "context") return Method::context;
    throw py::value_error("method must be 'classic' or 'context', got '" + name + "'");
}

// ------------------------------------------------------------ bytes in and out

// A read-only view of a str (as UTF-8) or of any bytes-like object, valid
// while this lives. Take it with the interpreter lock held; the view may be
// read without the lock.
class InputBytes {
public:
    InputBytes(const py::handle& obj, bool allow_str, const char* what) {
        if (PyUnicode_Check(obj.ptr())) {
            if (!allow_str)
                throw py::type_error(std::string(what) + " must be a bytes-like object, not 'str'");
            Py_ssize_t size = 0;
            const char* data = utf8_of(obj.ptr(), size, utf8_);  // the error names the position of a lone surrogate
            if (!data) throw py::error_already_set();
            view_ = std::string_view(data, static_cast<size_t>(size));
            return;
        }
        if (PyObject_GetBuffer(obj.ptr(), &buffer_, PyBUF_SIMPLE) != 0) {
            PyErr_Clear();
            throw py::type_error(std::string(what) + (allow_str ? " must be str or a bytes-like object, not '"
                                                                : " must be a bytes-like object, not '") +
                                 Py_TYPE(obj.ptr())->tp_name + "'");
        }
        has_buffer_ = true;
        view_ = std::string_view(static_cast<const char*>(buffer_.buf), static_cast<size_t>(buffer_.len));
    }
    ~InputBytes() {
        if (has_buffer_) PyBuffer_Release(&buffer_);
    }
    InputBytes(const InputBytes&) = delete;
    InputBytes& operator=(const InputBytes&) = delete;

    std::string_view view() const { return view_; }

private:
    Py_buffer buffer_{};
    bool has_buffer_ = false;
    py::object utf8_;
    std::string_view view_;
};

py::bytes to_bytes(std::string_view data) {
    PyObject* obj = PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
    if (!obj) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(obj);
}

// The length in code points and the widest code point of valid UTF-8, which
// a str needs before it is filled. Python's strict decoder accepts exactly
// what this accepts: no overlong forms, no surrogates, nothing past U+10FFFF.
struct Utf8Shape {
    size_t chars = 0;
    uint32_t max_char = 0;
    bool valid = true;
};

constexpr uint64_t HIGH_BITS = 0x8080808080808080ull;

// How many bytes from `p` on are ASCII. Text is mostly ASCII with a few
// wider characters between long runs, so the runs are measured a block at
// a time.
size_t ascii_run(const unsigned char* p, const unsigned char* end) {
    const unsigned char* const start = p;
#if defined(__SSE2__)
    for (; end - p >= 32; p += 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(a, b)));
        if (high) {
            const unsigned in_a = static_cast<unsigned>(_mm_movemask_epi8(a));
            return static_cast<size_t>(p - start) +
                   (in_a ? std::countr_zero(in_a)
                         : 16 + std::countr_zero(static_cast<unsigned>(_mm_movemask_epi8(b))));
        }
    }
#endif
    for (uint64_t word; end - p >= 8 && (std::memcpy(&word, p, 8), (word & HIGH_BITS) == 0);) p += 8;
    while (p < end && *p < 0x80) ++p;
    return static_cast<size_t>(p - start);
}

// Writes `n` ASCII bytes as code points of the str's width.
template <typename Char>
void widen_ascii(const unsigned char* p, size_t n, Char* out) {
    if constexpr (sizeof(Char) == 1) {
        std::memcpy(out, p, n);
    } else {
        size_t k = 0;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        for (; n - k >= 16; k += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
            const __m128i lo = _mm_unpacklo_epi8(bytes, zero), hi = _mm_unpackhi_epi8(bytes, zero);
            if constexpr (sizeof(Char) == 2) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), lo);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + 8), hi);
            } else {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_unpacklo_epi16(lo, zero));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + 4), _mm_unpackhi_epi16(lo, zero));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + 8), _mm_unpacklo_epi16(hi, zero));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + 12), _mm_unpackhi_epi16(hi, zero));
            }
        }
#endif
        for (; k < n; ++k) out[k] = static_cast<Char>(p[k]);
    }
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

Utf8Shape utf8_shape(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    Utf8Shape shape;
    while (p < end) {
        const size_t ascii = ascii_run(p, end);
        p += ascii;
        shape.chars += ascii;
        if (p == end) break;
        const unsigned char lead = *p;
        uint32_t code;
        size_t length;
        if (lead < 0x80) {
            code = lead, length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            if (end - p < 2 || !is_continuation(p[1])) return {0, 0, false};
            code = (lead & 0x1Fu) << 6 | (p[1] & 0x3Fu), length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            // E0 needs A0-BF next (no overlong form), ED needs 80-9F (no surrogate).
            const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
            if (end - p < 3 || p[1] < low || p[1] > high || !is_continuation(p[2])) return {0, 0, false};
            code = (lead & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu), length = 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            // F0 needs 90-BF next (no overlong form), F4 needs 80-8F (nothing past U+10FFFF).
            const unsigned char low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
            if (end - p < 4 || p[1] < low || p[1] > high || !is_continuation(p[2]) || !is_continuation(p[3]))
                return {0, 0, false};
            code = (lead & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu), length = 4;
        } else {
            return {0, 0, false};
        }
        shape.max_char = std::max(shape.max_char, code);
        shape.chars += 1;
        p += length;
    }
    return shape;
}

// Writes the code points of UTF-8 that utf8_shape accepted, each as a Char.
template <typename Char>
void fill_code_points(std::string_view text, Char* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        const size_t ascii = ascii_run(p, end);
        widen_ascii(p, ascii, out);
        p += ascii, out += ascii;
        if (p == end) break;
        const unsigned char lead = *p;
        uint32_t code;
        if (lead < 0x80) {
            code = lead, p += 1;
        } else if (lead < 0xE0) {
            code = (lead & 0x1Fu) << 6 | (p[1] & 0x3Fu), p += 2;
        } else if (lead < 0xF0) {
            code = (lead & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu), p += 3;
        } else {
            code = (lead & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu), p += 4;
        }
        *out++ = static_cast<Char>(code);
    }
}

// Builds the str at its final width in one allocation. Python's own decoder
// starts narrow and widens at the first wide character, so a text with one
// character past U+00FF briefly holds three copies of itself besides the
// UTF-8; here the peak is the UTF-8 plus the str. Text that is not UTF-8 goes
// through Python's decoder for its usual UnicodeDecodeError.
py::str to_str(std::string_view text) {
    Utf8Shape shape;
    {
        py::gil_scoped_release release;
        shape = utf8_shape(text);
    }
    if (!shape.valid) {
        PyObject* obj = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
        if (!obj) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(obj);
    }
    PyObject* obj = PyUnicode_New(static_cast<Py_ssize_t>(shape.chars), std::max<uint32_t>(shape.max_char, 0x7F));
    if (!obj) throw py::error_already_set();
    void* data = PyUnicode_DATA(obj);
    const int kind = PyUnicode_KIND(obj);
    {
        // Nothing else can see the new str yet.
        py::gil_scoped_release release;
        if (shape.max_char < 0x80) std::memcpy(data, text.data(), text.size());
        else if (kind == PyUnicode_1BYTE_KIND) fill_code_points(text, static_cast<Py_UCS1*>(data));
        else if (kind == PyUnicode_2BYTE_KIND) fill_code_points(text, static_cast<Py_UCS2*>(data));
        else fill_code_points(text, static_cast<Py_UCS4*>(data));
    }
    return py::reinterpret_steal<py::str>(obj);
}

// An integer argument as Python's own functions take one (anything with
// __index__), TypeError otherwise.
long long integer_of(const py::object& obj) {
    PyObject* index = PyNumber_Index(obj.ptr());
    if (!index) throw py::error_already_set();
    const long long n = PyLong_AsLongLong(index);
    Py_DECREF(index);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

size_t max_length_of(const py::object& max_length) {
    if (max_length.is_none()) return SIZE_MAX;
    const long long n = integer_of(max_length);
    if (n < 0) throw py::value_error("max_length must be None or a non-negative integer");
    return static_cast<size_t>(n);
}

int level_of(const py::object& level) {
    if (level.is_none()) return MIN_LEVEL;
    const long long n = integer_of(level);
    if (n < MIN_LEVEL || n > MAX_LEVEL) throw py::value_error("level must be between 1 and 9, got " + std::to_string(n));
    return static_cast<int>(n);
}

// ------------------------------------------------------------ engine calls

std::vector<uint8_t> compress_with(const CodecAssets& a, std::string_view text, int level) {
    py::gil_scoped_release release;
    if (a.method == Method::context) return compress_context(text, *a.vocab, *a.tables);
    return compress_text(text, a.engine, level);
}

// A str that is not ASCII, turned into UTF-8 a part at a time for the
// classic compressor, so that a call never holds the whole text's UTF-8 (as
// large again as the text, and more than the tokens of most prose). Parts
// are cut at line starts as TextParts asks. Built with the interpreter lock
// held, read without it: a str never changes, and the caller keeps it alive.
class StrParts : public TextParts {
public:
    // About this many code points to a part: its UTF-8 is the call's only copy of the text.
    static constexpr Py_ssize_t PART_CODE_POINTS = Py_ssize_t{1} << 16;

    // `str` is ready and not ASCII.
    explicit StrParts(PyObject* str)
        : kind_(PyUnicode_KIND(str)), data_(PyUnicode_DATA(str)), length_(PyUnicode_GET_LENGTH(str)) {
        switch (kind_) {
            case PyUnicode_1BYTE_KIND: cut(static_cast<const Py_UCS1*>(data_)); break;
            case PyUnicode_2BYTE_KIND: cut(static_cast<const Py_UCS2*>(data_)); break;
            default: cut(static_cast<const Py_UCS4*>(data_)); break;
        }
    }

    // False when the str holds a lone surrogate, which UTF-8 cannot carry.
    bool encodable() const { return encodable_; }
    size_t count() const override { return starts_.size(); }
    size_t total_size() const override { return utf8_size_; }
    std::string_view part(size_t k) override {
        const Py_ssize_t from = starts_[k];
        const Py_ssize_t to = k + 1 < starts_.size() ? starts_[k + 1] : length_;
        // Every part fits the buffer, which is written before it is read.
        if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(4 * static_cast<size_t>(largest_part_));
        size_t size;
        switch (kind_) {
            case PyUnicode_1BYTE_KIND: size = encode(static_cast<const Py_UCS1*>(data_) + from, to - from); break;
            case PyUnicode_2BYTE_KIND: size = encode(static_cast<const Py_UCS2*>(data_) + from, to - from); break;
            default: size = encode(static_cast<const Py_UCS4*>(data_) + from, to - from); break;
        }
        return std::string_view(buffer_.get(), size);
    }
    void release() override { buffer_.reset(); }

private:
    static bool is_space(Py_UCS4 c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

    // A part ends at the first line feed followed by a code point that is not
    // whitespace once it has PART_CODE_POINTS, past the first code point that
    // is not whitespace (the leading whitespace stays in the first part).
    template <class Char>
    void cut(const Char* cp) {
        // UTF-8 size and lone surrogates in one pass without branches.
        size_t size = 0;
        unsigned surrogates = 0;
        for (Py_ssize_t i = 0; i < length_; ++i) {
            const uint32_t c = cp[i];
            size += 1 + (c >= 0x80) + (c >= 0x800) + (c >= 0x10000);
            surrogates |= (c & ~uint32_t{0x7FF}) == 0xD800u;
        }
        utf8_size_ = size;
        encodable_ = surrogates == 0;
        Py_ssize_t first_word = 0;
        while (first_word < length_ && is_space(cp[first_word])) ++first_word;
        starts_.push_back(0);
        for (Py_ssize_t i = std::max(first_word + 1, PART_CODE_POINTS);; ++i) {
            while (i < length_ && !(cp[i - 1] == '\n' && !is_space(cp[i]))) ++i;
            if (i >= length_) break;
            largest_part_ = std::max(largest_part_, i - starts_.back());
            starts_.push_back(i);
            i += PART_CODE_POINTS - 1;
        }
        largest_part_ = std::max(largest_part_, length_ - starts_.back());
    }

    // Writes n code points as UTF-8 into the buffer; returns the bytes written.
    template <class Char>
    size_t encode(const Char* cp, Py_ssize_t n) {
        char* const start = buffer_.get();
        char* out = start;
        for (Py_ssize_t i = 0; i < n;) {
            // Runs of ASCII, most of most texts, are narrowed in a loop of their own.
            Py_ssize_t run = i;
            while (run < n && cp[run] < 0x80) ++run;
            for (; i < run; ++i) *out++ = static_cast<char>(cp[i]);
            if (i == n) break;
            const uint32_t c = cp[i++];
            if (c < 0x800) {
                *out++ = static_cast<char>(0xC0 | (c >> 6));
                *out++ = static_cast<char>(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                *out++ = static_cast<char>(0xE0 | (c >> 12));
                *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *out++ = static_cast<char>(0x80 | (c & 0x3F));
            } else {
                *out++ = static_cast<char>(0xF0 | (c >> 18));
                *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *out++ = static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return static_cast<size_t>(out - start);
    }

    int kind_;
    const void* data_;
    Py_ssize_t length_;
    std::vector<Py_ssize_t> starts_;  // code point where each part starts
    Py_ssize_t largest_part_ = 0;     // code points
    size_t utf8_size_ = 0;
    bool encodable_ = true;
    std::unique_ptr<char[]> buffer_;
};

// A str argument of the classic method is read in parts when it is not
// ASCII and longer than one part; nullopt leaves it to compress_with (which
// also raises the error for a lone surrogate). `str` is ready.
std::optional<std::vector<uint8_t>> compress_str_in_parts(const CodecAssets& a, PyObject* str, int level) {
    if (a.method != Method::classic || PyUnicode_IS_ASCII(str) || PyUnicode_GET_LENGTH(str) <= StrParts::PART_CODE_POINTS)
        return std::nullopt;
    StrParts parts(str);
    if (!parts.encodable()) return std::nullopt;
    py::gil_scoped_release release;
    return compress_parts(parts, a.engine, level);
}

std::string decompress_with(const CodecAssets& a, std::string_view packed, size_t max_length) {
    py::gil_scoped_release release;
    if (a.method == Method::context) return decompress_context(packed, *a.vocab, *a.tables, max_length);
    return decompress_text(packed, a.engine, max_length);
}

// ------------------------------------------------------------ files

std::string path_bytes(const py::handle& path) {
    const std::string p = py::module_::import("os").attr("fsencode")(path).cast<std::string>();
    if (p.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    return p;
}

[[noreturn]] void raise_os_error(int err, const py::handle& path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

// The whole content of a file; OSError (FileNotFoundError, IsADirectoryError,
// ...) naming the path when it cannot be read.
std::string read_whole_file(const py::handle& path) {
    const std::string p = path_bytes(path);
    std::string content;
    int err = 0;
    {
        py::gil_scoped_release release;
        std::FILE* f = std::fopen(p.c_str(), "rb");
        if (!f) {
            err = errno;
        } else {
            char buf[1 << 16];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
            if (std::ferror(f)) err = errno ? errno : EIO;
            std::fclose(f);
        }
    }
    if (err) raise_os_error(err, path);
    return content;
}

// Writes `data` to a new file beside `path`, flushes it to disk and renames
// it over `path`, so that a failure or a kill leaves either the old file or
// the new one, never a partial file under the name.
void write_file_atomically(const py::handle& path, std::string_view data) {
    const std::string p = path_bytes(path);
    int err = 0;
    {
        py::gil_scoped_release release;
        std::string tmp = p + ".tmp-XXXXXX";
        const int fd = mkstemp(tmp.data());
        if (fd < 0) {
            err = errno;
        } else {
            size_t done = 0;
            while (done < data.size() && !err) {
                const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
                if (n < 0 && errno != EINTR) err = errno;
                if (n > 0) done += static_cast<size_t>(n);
            }
            // Files made by mkstemp are private (0600); give the new file the
            // permissions an ordinary new file would get.
            const mode_t mask = umask(0);
            umask(mask);
            if (!err && fchmod(fd, 0666 & ~mask) != 0) err = errno;
            if (!err && fsync(fd) != 0) err = errno;
            if (::close(fd) != 0 && !err) err = errno;
            if (!err && std::rename(tmp.c_str(), p.c_str()) != 0) err = errno;
            if (err) ::unlink(tmp.c_str());
        }
    }
    if (err) raise_os_error(err, path);
}

// ------------------------------------------------------------ codec objects

class Codec {
public:
    explicit Codec(AssetsPtr assets) : assets_(std::move(assets)) {}

    static Codec from_paths(const py::object& vocab_path, const py::object& router_path, const std::string& method_name,
                            const py::object& tables_path) {
        const Method method = method_of(method_name);
        if (!tables_path.is_none() && method != Method::context)
            throw py::value_error("tables_path needs method='context'");
        std::optional<std::string> list_text, router_text, tables_text;
        if (!vocab_path.is_none()) list_text = read_whole_file(vocab_path);
        if (!router_path.is_none()) router_text = read_whole_file(router_path);
        if (!tables_path.is_none()) tables_text = read_whole_file(tables_path);
        std::shared_ptr<VocabData> vd;
        TransitionMatrix matrix;
        std::shared_ptr<const ContextTables> tables;
        {
            py::gil_scoped_release release;
            vd = std::make_shared<VocabData>(list_text ? partition_wordlist(*list_text)
                                                       : partition_wordlist(embedded_wordlist_text()));
            check_vocab(*vd);
            matrix = router_text ? parse_router_state(*router_text) : load_router("", vd->expert_count);
            // The built-in tables fit the built-in word list only; another
            // list gives unprimed tables (until the codec is trained).
            if (method == Method::context)
                tables = std::make_shared<const ContextTables>(
                    load_context_tables(tables_text ? *tables_text : embedded_context_tables(), *vd));
        }
        // Tables counted over another word list load as unprimed ones; from a
        // file the user named, that is an error rather than a quiet loss.
        if (tables_text && !tables_text->empty() && !tables->primed())
            throw py::value_error("the context tables in " + py::str(tables_path).cast<std::string>() +
                                  " do not fit this word list");
        check_router(matrix, *vd, router_path.is_none() ? std::string("built-in router state")
                                                        : py::str(router_path).cast<std::string>());
        return Codec(make_assets(std::move(vd), std::move(matrix), method, std::move(tables)));
    }

    py::bytes compress(const py::object& data, const py::object& level) const {
        const int lvl = level_of(level);
        if (PyUnicode_Check(data.ptr())) {
#if PY_VERSION_HEX < 0x030C0000
            if (PyUnicode_READY(data.ptr()) < 0) throw py::error_already_set();
#endif
            const std::optional<std::vector<uint8_t>> packed = compress_str_in_parts(*assets_, data.ptr(), lvl);
            if (packed) return to_bytes(std::string_view(reinterpret_cast<const char*>(packed->data()), packed->size()));
        }
        const InputBytes in(data, true, "data");
        const std::vector<uint8_t> packed = compress_with(*assets_, in.view(), lvl);
        return to_bytes(std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size()));
    }

    py::str decompress(const py::object& data, const py::object& max_length) const {
        return to_str(decompress_raw(data, max_length));
    }

    py::bytes decompress_bytes(const py::object& data, const py::object& max_length) const {
        return to_bytes(decompress_raw(data, max_length));
    }

    Codec train(const py::object& corpus) const {
        const InputBytes in(corpus, true, "corpus");
        TransitionMatrix matrix;
        std::shared_ptr<const ContextTables> tables;
        {
            py::gil_scoped_release release;
            const VocabData& vd = *assets_->vocab;
            matrix = count_router_transitions(in.view(), vd.vocab_to_idx, vd.expert_count, vd.expert_size);
            if (assets_->method == Method::context)
                tables = std::make_shared<const ContextTables>(
                    load_context_tables(count_context_tables(in.view(), vd), vd));
        }
        return Codec(make_assets(assets_->vocab, std::move(matrix), assets_->method, std::move(tables)));
    }

    py::bytes router_state() const {
        std::string text;
        {
            py::gil_scoped_release release;
            text = router_state_text(assets_->matrix);
        }
        return to_bytes(text);
    }

    void save_router(const py::object& path) const {
        std::string text;
        {
            py::gil_scoped_release release;
            text = router_state_text(assets_->matrix);
        }
        write_file_atomically(path, text);
    }

    void save_context_tables(const py::object& path) const {
        if (assets_->method != Method::context) throw py::value_error("only context codecs have context tables");
        write_file_atomically(path, assets_->tables->serialized);
    }

    // The same word list and router with another coding method (the context
    // method with the built-in tables when they fit the word list).
    Codec with_method(const std::string& method_name) const {
        const Method method = method_of(method_name);
        if (method == assets_->method) return *this;
        std::shared_ptr<const ContextTables> tables;
        if (method == Method::context) {
            py::gil_scoped_release release;
            tables = std::make_shared<const ContextTables>(load_context_tables(embedded_context_tables(), *assets_->vocab));
        }
        return Codec(make_assets(assets_->vocab, assets_->matrix, method, std::move(tables)));
    }

    // The priming tables of a context codec as stored (b"" when unprimed).
    py::bytes context_tables() const {
        if (assets_->method != Method::context) throw py::value_error("only context codecs have context tables");
        return to_bytes(assets_->tables->serialized);
    }

    std::string method() const { return assets_->method == Method::context ? "context" : "classic"; }

    // Pickled as the vocabulary entries in index order (no entry holds a line
    // feed), the router state text and the fingerprint, which the copy must
    // reproduce: other processes (a process pool, a Dask worker) get the same
    // codec, never a silently different one. A context codec adds its method
    // name and its priming tables.
    py::tuple get_state() const {
        std::string entries, router;
        {
            py::gil_scoped_release release;
            for (const std::string& w : assets_->vocab->vocab) {
                if (!entries.empty()) entries.push_back('\n');
                entries += w;
            }
            router = router_state_text(assets_->matrix);
        }
        if (assets_->method == Method::context)
            return py::make_tuple(to_bytes(entries), to_bytes(router), assets_->fingerprint, "context",
                                  to_bytes(assets_->tables->serialized));
        return py::make_tuple(to_bytes(entries), to_bytes(router), assets_->fingerprint);
    }

    static Codec from_state(const py::tuple& state) {
        if (state.size() != 3 && state.size() != 5) throw py::value_error("not a pickled tessik.Codec");
        const Method method = state.size() == 5 ? method_of(state[3].cast<std::string>()) : Method::classic;
        const std::string tables_bytes = state.size() == 5 ? state[4].cast<std::string>() : std::string();
        const std::string entries = state[0].cast<std::string>();
        const std::string router = state[1].cast<std::string>();
        const std::string fingerprint = state[2].cast<std::string>();
        std::shared_ptr<VocabData> vd;
        TransitionMatrix matrix;
        std::shared_ptr<const ContextTables> tables;
        {
            py::gil_scoped_release release;
            std::vector<std::string> words;
            size_t start = 0;
            while (start <= entries.size()) {
                const size_t end = std::min(entries.find('\n', start), entries.size());
                words.emplace_back(entries, start, end - start);
                start = end + 1;
            }
            vd = std::make_shared<VocabData>(vocab_from_entries(std::move(words)));
            check_vocab(*vd);
            matrix = parse_router_state(router);
            if (method == Method::context)
                tables = std::make_shared<const ContextTables>(load_context_tables(tables_bytes, *vd));
        }
        check_router(matrix, *vd, "pickled codec");
        Codec codec(make_assets(std::move(vd), std::move(matrix), method, std::move(tables)));
        if (codec.fingerprint() != fingerprint)
            throw py::value_error("pickled codec does not match its fingerprint " + fingerprint);
        return codec;
    }

    const std::string& fingerprint() const { return assets_->fingerprint; }
    const AssetsPtr& assets() const { return assets_; }

private:
    std::string decompress_raw(const py::object& data, const py::object& max_length) const {
        const size_t limit = max_length_of(max_length);
        const InputBytes in(data, false, "data");
        return decompress_with(*assets_, in.view(), limit);
    }

    AssetsPtr assets_;
};

// ------------------------------------------------------------ module functions

void print_lines(const char* stream, const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    py::object out = py::module_::import("sys").attr(stream);
    for (const std::string& line : lines) out.attr("write")(line + "\n");
    out.attr("flush")();
}

void py_init(const std::string& vocab_path, const std::string& router_path, bool quiet) {
    std::vector<std::string> messages;
    std::shared_ptr<VocabData> vd;
    TransitionMatrix matrix;
    try {
        py::gil_scoped_release release;
        vd = std::make_shared<VocabData>(load_and_partition_wordlist(vocab_path, &messages));
        check_vocab(*vd);
        matrix = load_router(router_path, vd->expert_count, &messages);
        check_router(matrix, *vd, router_path);
    } catch (...) {
        if (!quiet) print_lines("stderr", messages);
        throw;
    }
    if (!quiet) print_lines("stderr", messages);
    // Published only once everything loaded: a failed init changes nothing.
    g_default_assets = make_assets(std::move(vd), std::move(matrix));
}

const AssetsPtr& ensure_initialized() {
    if (!g_default_assets) py_init("", "", true);
    return g_default_assets;
}

py::bytes py_compress(const TextArg& text) {
    const AssetsPtr assets = ensure_initialized();
    std::optional<std::vector<uint8_t>> in_parts;
    if (text.str) in_parts = compress_str_in_parts(*assets, text.str.ptr(), MIN_LEVEL);
    const std::vector<uint8_t> packed = in_parts ? std::move(*in_parts) : compress_with(*assets, text.view(), MIN_LEVEL);
    return to_bytes(std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size()));
}

py::str py_decompress(const TextArg& packed_bytes) {
    const AssetsPtr assets = ensure_initialized();
    return to_str(decompress_with(*assets, packed_bytes.view(), SIZE_MAX));
}

// An existing file system entry is the corpus file; any other string (also
// one the existence test cannot answer for, or one holding a zero byte,
// which no path can) is the corpus text itself.
std::string resolve_corpus(const std::string& corpus_or_path) {
    std::error_code ec;
    if (corpus_or_path.find('\0') != std::string::npos || !std::filesystem::exists(corpus_or_path, ec))
        return corpus_or_path;
    std::ifstream file;
    if (!std::filesystem::is_directory(corpus_or_path, ec)) file.open(corpus_or_path, std::ios::binary);
    if (!file.is_open()) throw std::runtime_error("Cannot open corpus file: " + corpus_or_path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) throw std::runtime_error("Cannot open corpus file: " + corpus_or_path);
    return text;
}

// `quiet` silences the standard error stream, where training writes nothing;
// its two messages go to standard output either way.
void py_train(const std::string& corpus_or_path, const std::string& output_filepath, bool /*quiet*/) {
    const AssetsPtr assets = ensure_initialized();
    std::string corpus;
    {
        py::gil_scoped_release release;
        corpus = resolve_corpus(corpus_or_path);
    }
    print_lines("stdout", {"--- ROUTER TRAINING PHASE STARTED (2nd-Order Markov) ---"});
    TransitionMatrix trained;
    {
        py::gil_scoped_release release;
        const VocabData& vd = *assets->vocab;
        trained = train_router_on_corpus(corpus, vd.vocab_to_idx, vd.expert_count, vd.expert_size, output_filepath);
    }
    print_lines("stdout", {"Training completed. Saved pre-trained matrix to '" + output_filepath + "'.", ""});
    g_default_assets = make_assets(assets->vocab, std::move(trained));  // the default codec is classic
}

void translate_engine_error(std::exception_ptr p) {
    try {
        if (p) std::rethrow_exception(p);
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::length_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, "std::bad_alloc");
    } catch (const std::runtime_error& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

}  // namespace

// Each docstring starts with a text signature ("name(...)\n--\n\n"), which
// the interpreter strips from __doc__ and serves as __text_signature__, so
// inspect.signature() and help() show the parameters and their defaults.
// Methods name their first parameter "self", not "$self": inspect already
// takes pybind11's methods for bound ones, and "$self" made it drop the
// first real parameter of codec.compress and fail on codec.router_state.
PYBIND11_MODULE(tessik, m) {
    py::options options;
    options.disable_function_signatures();
    py::register_exception_translator(&translate_engine_error);

    m.doc() = "tessik Python extension module";
    m.def("init", &py_init,
          "init($module, /, vocab_path='', router_path='', quiet=True)\n--\n\n"
          "Initializes or re-loads tessik engine with optional custom asset paths.",
          py::arg("vocab_path") = "", py::arg("router_path") = "", py::arg("quiet") = true);
    m.def("compress", &py_compress,
          "compress($module, /, text)\n--\n\n"
          "Compresses a string into tessik bytes.",
          py::arg("text"));
    m.def("decompress", &py_decompress,
          "decompress($module, /, packed_bytes)\n--\n\n"
          "Decompresses tessik bytes back into a string.",
          py::arg("packed_bytes"));
    m.def("train", &py_train,
          "train($module, /, corpus_or_path, output_filepath='router_stateless_v5_2nd_order.json', quiet=False)\n--\n\n"
          "Trains the router state matrix on a text string or corpus file.",
          py::arg("corpus_or_path"), py::arg("output_filepath") = "router_stateless_v5_2nd_order.json",
          py::arg("quiet") = false);

    py::class_<Codec>(m, "Codec",
                      "A word list and a router state, loaded once and shared by every call.\n\n"
                      "None selects the built-in asset; a path that cannot be read raises OSError.\n"
                      "Data compressed by one codec decompresses only with a codec of the same\n"
                      "fingerprint. Codecs never change after they are made, and all their methods\n"
                      "may be called from several threads at once.")
        .def(py::init(&Codec::from_paths),
             "__init__(self, /, vocab_path=None, router_path=None, method='classic', tables_path=None)\n--\n\n"
             "Load the word list and router state (None: the built-in one). method is\n"
             "'classic' (the default, the frozen format) or 'context' (word-context\n"
             "models primed with built-in statistics; smaller, above all for short texts).\n"
             "tables_path (context only) loads priming statistics saved by\n"
             "save_context_tables instead of the built-in ones.",
             py::arg("vocab_path") = py::none(), py::arg("router_path") = py::none(), py::arg("method") = "classic",
             py::arg("tables_path") = py::none())
        .def("compress", &Codec::compress,
             "compress(self, /, data, level=None)\n--\n\n"
             "Compress a str (as UTF-8) or a bytes-like object; returns bytes.",
             py::arg("data"), py::arg("level") = py::none())
        .def("decompress", &Codec::decompress,
             "decompress(self, /, data, max_length=None)\n--\n\n"
             "Decompress to a str. Raises ValueError for corrupt data, for data made with\n"
             "other assets (when detected), and as soon as the output would exceed\n"
             "max_length bytes; UnicodeDecodeError when the original was not UTF-8.",
             py::arg("data"), py::arg("max_length") = py::none())
        .def("decompress_bytes", &Codec::decompress_bytes,
             "decompress_bytes(self, /, data, max_length=None)\n--\n\n"
             "Decompress to exactly the bytes that were compressed, UTF-8 or not.",
             py::arg("data"), py::arg("max_length") = py::none())
        .def("train", &Codec::train,
             "train(self, /, corpus)\n--\n\n"
             "A new codec with this word list and a router trained on the corpus text\n"
             "(str or bytes-like); a context codec also takes its priming statistics\n"
             "from the corpus. This codec is left as it is.",
             py::arg("corpus"))
        .def("router_state", &Codec::router_state,
             "router_state(self, /)\n--\n\n"
             "The router state as the JSON bytes of a router state file.")
        .def("save_router", &Codec::save_router,
             "save_router(self, /, path)\n--\n\n"
             "Write the router state file to path: a temporary file beside it, flushed to\n"
             "disk and renamed into place, so a failure leaves any old file as it was.",
             py::arg("path"))
        .def("with_method", &Codec::with_method,
             "with_method(self, /, method)\n--\n\n"
             "A codec with this word list and router state and another coding method\n"
             "('classic' or 'context'; the context method with the built-in priming\n"
             "statistics, which fit the built-in word list only). Returns this codec when\n"
             "the method is its own.",
             py::arg("method"))
        .def("context_tables", &Codec::context_tables,
             "context_tables(self, /)\n--\n\n"
             "The priming statistics of a context codec, serialized (b'' when unprimed).")
        .def("save_context_tables", &Codec::save_context_tables,
             "save_context_tables(self, /, path)\n--\n\n"
             "Write the priming statistics of a context codec to path, for\n"
             "Codec(method='context', tables_path=path). Written like save_router: a\n"
             "failure leaves any old file as it was.",
             py::arg("path"))
        .def_property_readonly("fingerprint", &Codec::fingerprint,
                               "16 hex digits naming the assets in use (for context codecs: with the\n"
                               "priming statistics).")
        .def_property_readonly("method", &Codec::method, "The coding method: 'classic' or 'context'.")
        .def(py::pickle([](const Codec& c) { return c.get_state(); }, [](const py::tuple& t) { return Codec::from_state(t); }))
        .def("__repr__", [](const Codec& c) {
            const std::string method = c.method() == "classic" ? "" : " method=" + c.method();
            return "<tessik.Codec fingerprint=" + c.fingerprint() + method + ">";
        });

    m.def(
        "default_codec", []() { return Codec(ensure_initialized()); },
        "default_codec($module, /)\n--\n\n"
        "The codec behind the module functions compress, decompress and train (as\n"
        "loaded by the last init or train).");
}
