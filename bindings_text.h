// The binding's text and bytes: the str/bytes/bytearray argument of the
// module functions (TextArg and its caster), read-only views of bytes-like
// arguments, bytes and str results (with a UTF-8 decoder that builds the str
// at its final width), and a str read as UTF-8 a part at a time (StrParts).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer.h"

namespace tessik::binding {

namespace py = pybind11;

// The UTF-8 form of a str, valid while `holder` lives. An ASCII str is its
// own UTF-8 and is read in place. Any other str is encoded into a bytes object
// for the call: Python's cached UTF-8 form (PyUnicode_AsUTF8AndSize) would
// stay inside the caller's str after the call, as large again as the text.
// Null (with the Python error set) when the str holds a lone surrogate.
const char* utf8_of(PyObject* str, Py_ssize_t& size, py::object& holder);

// The text argument of the module functions: a str (as UTF-8), bytes or a
// bytearray, as the binding library converts them to a string, but safe to
// read with the interpreter lock released: a bytearray, which another thread
// could resize meanwhile, is copied.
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

// Fills `value` from a str, bytes or bytearray; false for anything else,
// and for a str that UTF-8 cannot carry (an incompatible argument).
bool load_text_arg(PyObject* obj, TextArg& value);

// A read-only view of a str (as UTF-8) or of any bytes-like object, valid
// while this lives. Take it with the interpreter lock held; the view may be
// read without the lock.
class InputBytes {
public:
    InputBytes(const py::handle& obj, bool allow_str, const char* what);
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

py::bytes to_bytes(std::string_view data);

// A str of valid UTF-8; UnicodeDecodeError otherwise, as Python's strict
// decoder raises it.
py::str to_str(std::string_view text);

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
    explicit StrParts(PyObject* str);

    // False when the str holds a lone surrogate, which UTF-8 cannot carry.
    bool encodable() const { return encodable_; }
    size_t count() const override { return starts_.size(); }
    size_t total_size() const override { return utf8_size_; }
    std::string_view part(size_t k) override;
    void release() override { buffer_.reset(); }

private:
    template <class Char>
    void cut(const Char* cp);
    template <class Char>
    size_t encode(const Char* cp, Py_ssize_t n);

    int kind_;
    const void* data_;
    Py_ssize_t length_;
    std::vector<Py_ssize_t> starts_;  // code point where each part starts
    Py_ssize_t largest_part_ = 0;     // code points
    size_t utf8_size_ = 0;
    bool encodable_ = true;
    std::unique_ptr<char[]> buffer_;
};

}  // namespace tessik::binding

namespace pybind11::detail {
template <>
struct type_caster<tessik::binding::TextArg> {
    PYBIND11_TYPE_CASTER(tessik::binding::TextArg, const_name("str"));

    bool load(handle src, bool) { return tessik::binding::load_text_arg(src.ptr(), value); }
};
}  // namespace pybind11::detail
