#include "bindings_assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "errors.h"
#include "format.h"

namespace tessik::binding {

using namespace py::literals;

void check_vocab(const VocabData& vd) {
    if (vd.expert_size > MAX_EXPERT_SIZE)
        throw AssetError("word list too long: " + std::to_string(vd.vocab.size()) + " entries give experts of " +
                         std::to_string(vd.expert_size) + " words, at most 32768 are supported");
}

void check_router(const TransitionMatrix& matrix, const VocabData& vd, const std::string& origin) {
    const std::string problem = check_router_shape(matrix, vd.expert_count);
    if (!problem.empty()) throw AssetError(problem + ": '" + origin + "'");
}

namespace {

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
    // Read in place: the canonical bytes hold the priming tables (megabytes
    // for the word method), which a copy into a bytes object would double.
    const py::memoryview view = py::memoryview::from_memory(canonical.data(), static_cast<ssize_t>(canonical.size()));
    py::object digest =
        py::module_::import("hashlib").attr("blake2b")(view, "digest_size"_a = 8, "person"_a = py::bytes("tessik"));
    return digest.attr("hexdigest")().cast<std::string>();
}

std::string path_bytes(const py::handle& path) {
    const std::string p = py::module_::import("os").attr("fsencode")(path).cast<std::string>();
    if (p.find('\0') != std::string::npos) throw ArgumentError("embedded null byte");
    return p;
}

[[noreturn]] void raise_os_error(int err, const py::handle& path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

}  // namespace

AssetsPtr make_assets(std::shared_ptr<const VocabData> vocab, TransitionMatrix matrix, Method method,
                      std::shared_ptr<const ContextTables> tables, std::string mix_primer) {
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
        if (method == Method::word) {
            canonical += "tessik word method 1\n";
            canonical += tables->serialized;
        }
        if (method == Method::mix) {
            canonical += "tessik mix method 1\n" + embedded_mix_primer();
            if (!mix_primer.empty()) {
                assets->mix_priming = make_mix_priming(mix_primer);
                canonical += "primer\n" + mix_primer;
            }
        }
    }
    assets->fingerprint = fingerprint_of(canonical);
    assets->vocab = std::move(vocab);
    assets->matrix = std::move(matrix);
    assets->method = method;
    assets->tables = std::move(tables);
    assets->mix_primer = std::move(mix_primer);
    return assets;
}

Method method_of(const std::string& name) {
    if (name == "classic") return Method::classic;
    if (name == "context") return Method::context;
    if (name == "mix") return Method::mix;
    if (name == "word") return Method::word;
    throw ArgumentError("method must be 'classic', 'context', 'mix' or 'word', got '" + name + "'");
}

const char* method_name(Method method) {
    switch (method) {
        case Method::context: return "context";
        case Method::mix: return "mix";
        case Method::word: return "word";
        default: return "classic";
    }
}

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

void write_file_atomically(const py::handle& path, std::string_view data) {
    // One implementation of files that appear only when complete, shared with
    // the command line: tessik._atomic (temporary names within the folder's
    // name limit, fsync, rename, the temporary file removed on any failure).
    py::module_::import("tessik._atomic").attr("replace_file")(path, py::bytes(data.data(), data.size()));
}

}  // namespace tessik::binding
