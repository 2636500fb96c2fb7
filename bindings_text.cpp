#include "bindings_text.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "errors.h"

namespace tessik::binding {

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

namespace {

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

bool is_space(Py_UCS4 c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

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

}  // namespace

bool load_text_arg(PyObject* obj, TextArg& value) {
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

InputBytes::InputBytes(const py::handle& obj, bool allow_str, const char* what) {
    if (PyUnicode_Check(obj.ptr())) {
        if (!allow_str) throw ArgumentTypeError(std::string(what) + " must be a bytes-like object, not 'str'");
        Py_ssize_t size = 0;
        const char* data = utf8_of(obj.ptr(), size, utf8_);  // the error names the position of a lone surrogate
        if (!data) throw py::error_already_set();
        view_ = std::string_view(data, static_cast<size_t>(size));
        return;
    }
    // An object without the buffer interface is of the wrong type; one with
    // it that cannot give contiguous bytes (a strided memoryview) keeps its
    // BufferError, as the standard library's compressors do.
    if (!PyObject_CheckBuffer(obj.ptr()))
        throw ArgumentTypeError(std::string(what) +
                                (allow_str ? " must be str or a bytes-like object, not '"
                                           : " must be a bytes-like object, not '") +
                                Py_TYPE(obj.ptr())->tp_name + "'");
    if (PyObject_GetBuffer(obj.ptr(), &buffer_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    has_buffer_ = true;
    view_ = std::string_view(static_cast<const char*>(buffer_.buf), static_cast<size_t>(buffer_.len));
}

py::bytes to_bytes(std::string_view data) {
    PyObject* obj = PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
    if (!obj) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(obj);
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

StrParts::StrParts(PyObject* str)
    : kind_(PyUnicode_KIND(str)), data_(PyUnicode_DATA(str)), length_(PyUnicode_GET_LENGTH(str)) {
    switch (kind_) {
        case PyUnicode_1BYTE_KIND: cut(static_cast<const Py_UCS1*>(data_)); break;
        case PyUnicode_2BYTE_KIND: cut(static_cast<const Py_UCS2*>(data_)); break;
        default: cut(static_cast<const Py_UCS4*>(data_)); break;
    }
}

std::string_view StrParts::part(size_t k) {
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

// A part ends at the first line feed followed by a code point that is not
// whitespace once it has PART_CODE_POINTS, past the first code point that
// is not whitespace (the leading whitespace stays in the first part).
template <class Char>
void StrParts::cut(const Char* cp) {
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
size_t StrParts::encode(const Char* cp, Py_ssize_t n) {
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

}  // namespace tessik::binding
