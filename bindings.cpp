// The Python module: codec objects, the default codec behind the module
// functions, and the one place where engine errors become Python exceptions.
// Text and bytes arguments and results are in bindings_text, assets and
// their files in bindings_assets.
//
// A codec's assets (word list and router state) are built once and never
// change afterwards, so any number of calls may share them. Every engine call
// runs with the interpreter lock released; the default codec is read and
// replaced only while the lock is held, and a call keeps the assets it
// started with even if `init` or `train` replaces them meanwhile.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <string_view>
#include <vector>

#include "bindings_assets.h"
#include "bindings_text.h"
#include "codec.h"
#include "context.h"
#include "errors.h"
#include "mix_format.h"
#include "parse.h"
#include "router.h"
#include "vocab.h"
#include "word.h"

namespace py = pybind11;

namespace tessik::binding {
namespace {

// ------------------------------------------------------------ integer arguments

// The value of an integer argument as Python's own functions take one
// (anything with __index__; TypeError otherwise), or nothing when it does
// not fit in a long long.
std::optional<long long> integer_of(const py::object& obj) {
    PyObject* index = PyNumber_Index(obj.ptr());
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return std::nullopt;
    return n;
}

size_t max_length_of(const py::object& max_length) {
    if (max_length.is_none()) return SIZE_MAX;
    const std::optional<long long> n = integer_of(max_length);
    if (!n || *n < 0)
        throw ArgumentError("max_length must be None or a non-negative integer below 2**63, got " +
                            py::str(max_length).cast<std::string>());
    return static_cast<size_t>(*n);
}

// None (level 1, the module functions' bytes) or an int from 1 to 9, as
// tessik.open and TessikCompressor take it: a bool is refused, as there.
int level_of(const py::object& level, Method method) {
    if (level.is_none()) return MIN_LEVEL;
    if (PyBool_Check(level.ptr()) || !PyIndex_Check(level.ptr()))
        throw ArgumentTypeError(std::string("level must be an int from 1 to 9 or None, not ") +
                                Py_TYPE(level.ptr())->tp_name);
    if (method != Method::classic)
        throw ArgumentError(std::string("the ") + method_name(method) +
                            " method has no levels: level must be None for a " + method_name(method) + " codec");
    const std::optional<long long> n = integer_of(level);
    if (!n || *n < MIN_LEVEL || *n > MAX_LEVEL)
        throw ArgumentError("level must be between 1 and 9, got " + py::str(level).cast<std::string>());
    return static_cast<int>(*n);
}

// ------------------------------------------------------------ engine calls

// The built-in priming tables of a method that uses them.
std::string embedded_tables(Method method) {
    return method == Method::word ? embedded_word_tables() : embedded_context_tables();
}

std::vector<uint8_t> compress_with(const CodecAssets& a, std::string_view text, int level) {
    py::gil_scoped_release release;
    if (a.method == Method::context) return compress_context(text, *a.vocab, *a.tables);
    if (a.method == Method::word) return compress_word(text, *a.vocab, *a.tables);
    if (a.method == Method::mix) return compress_mix(text, a.mix_priming.get());
    return compress_text(text, a.engine, level);
}

// A str argument of the classic method is read in parts when it is not
// ASCII and longer than one part; nullopt leaves it to compress_with (which
// also raises the error for a lone surrogate). `str` is ready.
std::optional<std::vector<uint8_t>> compress_str_in_parts(const CodecAssets& a, PyObject* str, int level) {
    if (a.method != Method::classic || PyUnicode_IS_ASCII(str) ||
        PyUnicode_GET_LENGTH(str) <= StrParts::PART_CODE_POINTS)
        return std::nullopt;
    StrParts parts(str);
    if (!parts.encodable()) return std::nullopt;
    py::gil_scoped_release release;
    return compress_parts(parts, a.engine, level);
}

// The first bytes of a .tsk container (container.py writes them), which
// callers hand to the bare decompressor by mistake. No classic stream starts
// with them: 0x89 'T' would be the token count varint, 'S' a leading
// whitespace of 83 bytes, and 'K' is not a whitespace byte. A context stream
// can (its first bytes are a range coder's), so there the hint only replaces
// the error of a stream that fails to decode.
constexpr std::string_view CONTAINER_MAGIC{"\x89TSK", 4};
constexpr const char* CONTAINER_HINT =
    "this is .tsk container data: read it with tessik.decompress_tsk() or tessik.open()";

// A decoding error of the shared context records, relabelled for the word method.
std::string named_for_word_method(std::string message) {
    constexpr std::string_view context_label = "(context method)";
    if (const size_t at = message.find(context_label); at != std::string::npos)
        message.replace(at, context_label.size(), "(word method)");
    return message;
}

std::string decompress_with(const CodecAssets& a, std::string_view packed, size_t max_length) {
    const bool container = packed.starts_with(CONTAINER_MAGIC);
    if (container && a.method == Method::classic) throw CorruptDataError(CONTAINER_HINT);
    py::gil_scoped_release release;
    if (uses_tables(a.method)) {
        try {
            if (a.method == Method::word) return decompress_word(packed, *a.vocab, *a.tables, max_length);
            return decompress_context(packed, *a.vocab, *a.tables, max_length);
        } catch (const std::invalid_argument& e) {
            if (container) throw CorruptDataError(CONTAINER_HINT);
            // The word method decodes with the context method's records, whose
            // errors name the context method.
            if (a.method == Method::word && typeid(e) == typeid(CorruptDataError))
                throw CorruptDataError(named_for_word_method(e.what()));
            throw;
        }
    }
    if (a.method == Method::mix) return decompress_mix(packed, max_length, a.mix_priming.get());
    return decompress_text(packed, a.engine, max_length);
}

py::bytes packed_bytes(const std::vector<uint8_t>& packed) {
    return to_bytes(std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size()));
}

// The assets behind `init`, `compress`, `decompress` and `train`; empty until
// the first of them runs. Only touched while holding the interpreter lock.
AssetsPtr g_default_assets;

// ------------------------------------------------------------ codec objects

class Codec {
public:
    explicit Codec(AssetsPtr assets) : assets_(std::move(assets)) {}

    static Codec from_paths(const py::object& vocab_path, const py::object& router_path, const std::string& method_name,
                            const py::object& tables_path) {
        const Method method = method_of(method_name);
        if (!tables_path.is_none() && !uses_tables(method))
            throw ArgumentError("tables_path needs method='context' or method='word'");
        const std::string origin =
            router_path.is_none() ? std::string("built-in router state") : py::str(router_path).cast<std::string>();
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
            try {
                matrix = router_text ? parse_router_state(*router_text) : load_router("", vd->expert_count);
            } catch (const AssetRangeError& e) {
                throw AssetRangeError(std::string(e.what()) + ": '" + origin + "'");
            }
            // The built-in tables fit the built-in word list only; another
            // list gives unprimed tables (until the codec is trained).
            if (uses_tables(method))
                tables = std::make_shared<const ContextTables>(
                    load_context_tables(tables_text ? *tables_text : embedded_tables(method), *vd));
        }
        // Tables counted over another word list load as unprimed ones; from a
        // file the user named, that is an error rather than a quiet loss.
        if (tables_text && !tables_text->empty() && !tables->primed())
            throw AssetError("the context tables in " + py::str(tables_path).cast<std::string>() +
                             " do not fit this word list");
        check_router(matrix, *vd, origin);
        return Codec(make_assets(std::move(vd), std::move(matrix), method, std::move(tables)));
    }

    py::bytes compress(const py::object& data, const py::object& level) const {
        const int lvl = level_of(level, assets_->method);
        if (PyUnicode_Check(data.ptr())) {
#if PY_VERSION_HEX < 0x030C0000
            if (PyUnicode_READY(data.ptr()) < 0) throw py::error_already_set();
#endif
            const std::optional<std::vector<uint8_t>> packed = compress_str_in_parts(*assets_, data.ptr(), lvl);
            if (packed) return packed_bytes(*packed);
        }
        const InputBytes in(data, true, "data");
        return packed_bytes(compress_with(*assets_, in.view(), lvl));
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
            if (uses_tables(assets_->method))
                tables =
                    std::make_shared<const ContextTables>(load_context_tables(count_context_tables(in.view(), vd), vd));
        }
        // The mix method reads the corpus as its primer (its last MIX_MAX_PRIMER bytes).
        std::string primer;
        if (assets_->method == Method::mix) {
            const std::string_view v = in.view();
            primer = std::string(v.size() > MIX_MAX_PRIMER ? v.substr(v.size() - MIX_MAX_PRIMER) : v);
        }
        return Codec(
            make_assets(assets_->vocab, std::move(matrix), assets_->method, std::move(tables), std::move(primer)));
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
        if (!uses_tables(assets_->method)) throw ArgumentError("only context and word codecs have context tables");
        write_file_atomically(path, assets_->tables->serialized);
    }

    // The same word list and router with another coding method (the context
    // method with the built-in tables when they fit the word list).
    Codec with_method(const std::string& method_name) const {
        const Method method = method_of(method_name);
        if (method == assets_->method) return *this;
        std::shared_ptr<const ContextTables> tables;
        if (uses_tables(method)) {
            py::gil_scoped_release release;
            tables =
                std::make_shared<const ContextTables>(load_context_tables(embedded_tables(method), *assets_->vocab));
        }
        return Codec(make_assets(assets_->vocab, assets_->matrix, method, std::move(tables)));
    }

    // The priming tables of a context codec as stored (b"" when unprimed).
    py::bytes context_tables() const {
        if (!uses_tables(assets_->method)) throw ArgumentError("only context and word codecs have context tables");
        return to_bytes(assets_->tables->serialized);
    }

    std::string method() const { return method_name(assets_->method); }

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
        if (uses_tables(assets_->method))
            return py::make_tuple(to_bytes(entries), to_bytes(router), assets_->fingerprint,
                                  method_name(assets_->method), to_bytes(assets_->tables->serialized));
        if (assets_->method == Method::mix)
            return py::make_tuple(to_bytes(entries), to_bytes(router), assets_->fingerprint, "mix",
                                  to_bytes(assets_->mix_primer));
        return py::make_tuple(to_bytes(entries), to_bytes(router), assets_->fingerprint);
    }

    static Codec from_state(const py::tuple& state) {
        if (state.size() != 3 && state.size() != 5) throw CorruptDataError("not a pickled tessik.Codec");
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
            if (uses_tables(method))
                tables = std::make_shared<const ContextTables>(load_context_tables(tables_bytes, *vd));
        }
        check_router(matrix, *vd, "pickled codec");
        Codec codec(make_assets(std::move(vd), std::move(matrix), method, std::move(tables),
                                method == Method::mix ? tables_bytes : std::string()));
        if (codec.fingerprint() != fingerprint)
            throw CorruptDataError("pickled codec does not match its fingerprint " + fingerprint);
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
        try {
            matrix = load_router(router_path, vd->expert_count, &messages);
        } catch (const AssetRangeError& e) {
            throw AssetRangeError(std::string(e.what()) + ": '" + router_path + "'");
        }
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
    return packed_bytes(in_parts ? *in_parts : compress_with(*assets, text.view(), MIN_LEVEL));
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
    if (!file.is_open()) throw FileError("Cannot open corpus file: " + corpus_or_path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) throw FileError("Cannot open corpus file: " + corpus_or_path);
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

// The Python classes of tessik.errors that engine errors become, looked up
// once when the module is imported and kept for the process's life.
struct ErrorClasses {
    PyObject* corrupt = nullptr;
    PyObject* truncated = nullptr;
    PyObject* asset = nullptr;
    PyObject* asset_range = nullptr;
    PyObject* limit = nullptr;
};
ErrorClasses g_errors;

void load_error_classes() {
    const py::module_ errors = py::module_::import("tessik.errors");
    auto take = [&errors](const char* name) { return py::object(errors.attr(name)).release().ptr(); };
    g_errors = {take("CorruptDataError"), take("TruncatedDataError"), take("AssetError"), take("AssetRangeError"),
                take("LimitError")};
}

// Every engine error becomes a Python exception here, by its kind
// (errors.h). What no kind covers yet (standard classes thrown by code that
// predates the kinds, allocation failures) keeps the class the standard
// translation gives it: ValueError, IndexError, MemoryError, RuntimeError.
void translate_engine_error(std::exception_ptr p) {
    try {
        if (p) std::rethrow_exception(p);
    } catch (const TruncatedDataError& e) {
        PyErr_SetString(g_errors.truncated, e.what());
    } catch (const CorruptDataError& e) {
        PyErr_SetString(g_errors.corrupt, e.what());
    } catch (const AssetRangeError& e) {
        PyErr_SetString(g_errors.asset_range, e.what());
    } catch (const AssetError& e) {
        PyErr_SetString(g_errors.asset, e.what());
    } catch (const LimitError& e) {
        PyErr_SetString(g_errors.limit, e.what());
    } catch (const ArgumentTypeError& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const ArgumentError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const FileError& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const InternalError& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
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
}  // namespace tessik::binding

using namespace tessik::binding;

// Each docstring starts with a text signature ("name(...)\n--\n\n"), which
// the interpreter strips from __doc__ and serves as __text_signature__, so
// inspect.signature() and help() show the parameters and their defaults.
// Methods name their first parameter "self", not "$self": inspect already
// takes pybind11's methods for bound ones, and "$self" made it drop the
// first real parameter of codec.compress and fail on codec.router_state.
PYBIND11_MODULE(tessik, m) {
    py::options options;
    options.disable_function_signatures();
    load_error_classes();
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
             "'classic' (the default, the frozen format), 'context' (word-context\n"
             "models primed with built-in statistics; smaller, above all for short texts)\n"
             "'mix' (bitwise context mixing; smallest on long texts of every kind) or\n"
             "'word' (the context method's models with exclusion; smaller, same tables).\n"
             "tables_path (context and word only) loads priming statistics saved by\n"
             "save_context_tables instead of the built-in ones.",
             py::arg("vocab_path") = py::none(), py::arg("router_path") = py::none(), py::arg("method") = "classic",
             py::arg("tables_path") = py::none())
        .def("compress", &Codec::compress,
             "compress(self, /, data, level=None)\n--\n\n"
             "Compress a str (as UTF-8) or a bytes-like object; returns bytes. level, for\n"
             "the classic method only, is 1 (the default, the module's bytes) to 9 (smallest);\n"
             "the context method has no levels and refuses one.",
             py::arg("data"), py::arg("level") = py::none())
        .def("decompress", &Codec::decompress,
             "decompress(self, /, data, max_length=None)\n--\n\n"
             "Decompress to a str. Raises tessik.CorruptDataError (a ValueError) for corrupt\n"
             "data, for data made with other assets (when detected) and for .tsk container\n"
             "data, ValueError as soon as the output would exceed max_length bytes, and\n"
             "UnicodeDecodeError when the original was not UTF-8.",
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
             "('classic', 'context', 'mix' or 'word'; the context and word methods with the built-in priming\n"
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
        .def_property_readonly("method", &Codec::method, "The coding method: 'classic', 'context', 'mix' or 'word'.")
        .def(py::pickle([](const Codec& c) { return c.get_state(); },
                        [](const py::tuple& t) { return Codec::from_state(t); }))
        // Protocols 0 and 1 rebuild an object through copyreg, which cannot
        // make an instance of a bound C++ class (the interpreter aborts);
        // they are refused as the standard library refuses what it cannot
        // pickle, and protocol 2 and later go the usual way.
        .def("__reduce_ex__",
             [](const py::object& self, int protocol) -> py::object {
                 if (protocol < 2)
                     throw tessik::ArgumentTypeError("cannot pickle 'tessik.Codec' object with protocol " +
                                                     std::to_string(protocol) + ": use protocol 2 or higher");
                 return py::module_::import("builtins").attr("object").attr("__reduce_ex__")(self, protocol);
             })
        .def("__repr__", [](const Codec& c) {
            const std::string method = c.method() == "classic" ? "" : " method=" + c.method();
            return "<tessik.Codec fingerprint=" + c.fingerprint() + method + ">";
        });

    m.def(
        "default_codec", []() { return Codec(ensure_initialized()); },
        "default_codec($module, /)\n--\n\n"
        "The codec behind the module functions compress, decompress and train (as\n"
        "loaded by the last init or train).");

    // For tools/assets/build_context_tables.py: the context tables of a
    // corpus under other pruning than Codec.train's (the same defaults).
    const tessik::ContextPruning keep{};
    m.def(
        "_count_context_tables",
        [](const Codec& codec, const py::object& corpus, uint32_t min_count_order1, uint32_t min_count_order2,
           uint32_t max_successors, uint32_t extra_min_count, uint32_t max_extra_keys, uint32_t word_min_count) {
            const InputBytes in(corpus, true, "corpus");
            const tessik::ContextPruning pruning{min_count_order2, min_count_order1, max_successors,
                                                 extra_min_count,  max_extra_keys,   word_min_count};
            std::string tables;
            {
                py::gil_scoped_release release;
                tables = tessik::count_context_tables(in.view(), *codec.assets()->vocab, pruning);
            }
            return to_bytes(tables);
        },
        "_count_context_tables($module, /, codec, corpus, *, min_count_order1, min_count_order2, max_successors, "
        "extra_min_count, max_extra_keys, word_min_count)\n--\n\n"
        "Serialized context tables counted from corpus over codec's word list.",
        py::arg("codec"), py::arg("corpus"), py::kw_only(), py::arg("min_count_order1") = keep.min_count_order1,
        py::arg("min_count_order2") = keep.min_count_order2, py::arg("max_successors") = keep.max_successors,
        py::arg("extra_min_count") = keep.extra_min_count, py::arg("max_extra_keys") = keep.max_extra_keys,
        py::arg("word_min_count") = keep.word_min_count);
}
