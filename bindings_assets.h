// The binding's assets: one word list, router state and coding method with
// what the engine derives from them, the fingerprint that names them, and
// the files they are read from and saved to.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <string_view>

#include "codec.h"
#include "context.h"
#include "mix.h"
#include "router.h"
#include "vocab.h"

namespace tessik::binding {

namespace py = pybind11;

enum class Method { classic, context, mix, word };

// Whether the method codes with the context priming tables (CodecAssets::tables).
inline bool uses_tables(Method m) { return m == Method::context || m == Method::word; }

// One set of assets: a word list and a router state that fit each other,
// the engine derived from them once, the coding method, the context
// method's priming tables (context only) and the fingerprint that names them.
struct CodecAssets {
    std::shared_ptr<const VocabData> vocab;
    TransitionMatrix matrix;
    CodecEngine engine;
    Method method = Method::classic;
    std::shared_ptr<const ContextTables> tables;
    // The mix method's primer text (Codec.train) and the statistics read from it.
    std::string mix_primer;
    std::shared_ptr<const MixPriming> mix_priming;
    std::string fingerprint;
};
using AssetsPtr = std::shared_ptr<const CodecAssets>;

// AssetError when the word list gives experts larger than the format codes.
void check_vocab(const VocabData& vd);
// AssetError, naming `origin`, when the matrix does not fit the word list.
void check_router(const TransitionMatrix& matrix, const VocabData& vd, const std::string& origin);

// Builds assets from parts already checked; call with the interpreter lock
// held (the fingerprint is computed in Python). The context method adds its
// tables to what the fingerprint covers, the mix method its primers;
// classic fingerprints are unchanged.
AssetsPtr make_assets(std::shared_ptr<const VocabData> vocab, TransitionMatrix matrix, Method method = Method::classic,
                      std::shared_ptr<const ContextTables> tables = nullptr, std::string mix_primer = {});

// "classic", "context", "mix" or "word"; ArgumentError for any other name.
Method method_of(const std::string& name);
const char* method_name(Method method);

// The whole content of a file; OSError (FileNotFoundError, IsADirectoryError,
// ...) naming the path when it cannot be read.
std::string read_whole_file(const py::handle& path);

// Writes `data` through tessik._atomic: a new file beside `path`, flushed to disk and renamed
// it over `path`, so that a failure or a kill leaves either the old file or
// the new one, never a partial file under the name.
void write_file_atomically(const py::handle& path, std::string_view data);

}  // namespace tessik::binding
