// The Python module: the engine state, its lazy loading, quiet mode, the
// four functions, and the one place where engine errors become Python
// exceptions. All calls run under the interpreter's lock, which serialises
// them; the engine itself has no locks.
#include <pybind11/pybind11.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "codec.h"
#include "router.h"
#include "vocab.h"

namespace py = pybind11;

VocabData g_vd;
TransitionMatrix g_matrix;
bool g_initialized = false;

namespace {

// Longest expert the codec can address: local indexes are coded with 15 bits.
constexpr int MAX_EXPERT_SIZE = 32768;

// Swaps std::cerr's buffer for a private one while it lives; what was
// written meanwhile is dropped. The destructor also runs on exceptions.
struct SilenceStderr {
    std::streambuf* old_buf;
    std::ostringstream null_buf;

    SilenceStderr() { old_buf = std::cerr.rdbuf(null_buf.rdbuf()); }
    ~SilenceStderr() { std::cerr.rdbuf(old_buf); }
    SilenceStderr(const SilenceStderr&) = delete;
    SilenceStderr& operator=(const SilenceStderr&) = delete;
};

void py_init(const std::string& vocab_path, const std::string& router_path, bool quiet) {
    std::optional<SilenceStderr> guard;
    if (quiet) guard.emplace();
    VocabData vd = load_and_partition_wordlist(vocab_path);
    if (vd.expert_size > MAX_EXPERT_SIZE)
        throw std::invalid_argument("word list too long: " + std::to_string(vd.vocab.size()) +
                                    " entries give experts of " + std::to_string(vd.expert_size) +
                                    " words, at most 32768 are supported");
    g_vd = std::move(vd);
    TransitionMatrix matrix = load_router(router_path, g_vd.expert_count);
    const std::string problem = check_router_shape(matrix, g_vd.expert_count);
    if (!problem.empty()) throw std::invalid_argument(problem + ": '" + router_path + "'");
    g_matrix = std::move(matrix);
    guard.reset();
    g_initialized = true;
}

void ensure_initialized() {
    if (!g_initialized) py_init("", "", true);
}

py::bytes py_compress_level(std::string_view text, int level) {
    ensure_initialized();
    const std::vector<uint8_t> packed = compress_adaptive_moe(text, g_vd.vocab_to_idx, g_matrix, g_vd.expert_count,
                                                              g_vd.expert_size, false, level);
    PyObject* obj =
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(packed.data()), static_cast<Py_ssize_t>(packed.size()));
    if (!obj) {
        PyErr_Clear();
        throw std::runtime_error("Could not allocate bytes object!");
    }
    return py::reinterpret_steal<py::bytes>(obj);
}

py::bytes py_compress(std::string_view text) { return py_compress_level(text, 1); }

py::str py_decompress(std::string_view packed_bytes) {
    ensure_initialized();
    const std::string text = decompress_adaptive_moe(packed_bytes, g_vd.vocab, g_vd.vocab_to_idx, g_matrix,
                                                     g_vd.expert_count, g_vd.expert_size);
    PyObject* obj = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (!obj) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(obj);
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

void py_train(const std::string& corpus_or_path, const std::string& output_filepath, bool quiet) {
    ensure_initialized();
    const std::string corpus = resolve_corpus(corpus_or_path);
    std::optional<SilenceStderr> guard;
    if (quiet) guard.emplace();
    TransitionMatrix trained = train_router_on_corpus(corpus, g_vd.vocab_to_idx, g_vd.expert_count,
                                                      g_vd.expert_size, output_filepath);
    guard.reset();
    g_matrix = std::move(trained);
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
    m.def("_compress_level", &py_compress_level,
          "_compress_level($module, /, text, level)\n--\n\n"
          "Compresses at a level from 1 (the bytes of compress) to 9 (smallest); every level decompresses "
          "with decompress.",
          py::arg("text"), py::arg("level"));
}
