// The engine's errors, by what went wrong rather than by which library call
// noticed it. The Python module turns each kind into one Python class in one
// place (translate_engine_error in bindings.cpp). Each kind derives from the
// standard class the engine threw before it existed, so C++ code that catches
// std::invalid_argument, std::length_error or std::runtime_error keeps working.
#pragma once

#include <stdexcept>

namespace tessik {

// The bytes are not a stream that these assets wrote: damaged, of another
// format, or compressed with other assets.
struct CorruptDataError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// A stream that ends before all that its header announces.
struct TruncatedDataError : CorruptDataError {
    using CorruptDataError::CorruptDataError;
};

// A word list, router state or set of context tables that cannot be used,
// alone or with the other assets of the codec.
struct AssetError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// A number in an asset text that does not fit its type (a router count
// outside the 32-bit range). Python sees it as an AssetError and as an
// IndexError, the class that such a count raised before.
struct AssetRangeError : AssetError {
    using AssetError::AssetError;
};

// The output would pass the caller's max_length, or an input passes what the
// format can count.
struct LimitError : std::length_error {
    using std::length_error::length_error;
};

// An argument outside what the call accepts (a level out of range, text
// parts cut inside a token, a method name no codec has): ValueError.
struct ArgumentError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// An argument of a type the call does not take: TypeError.
struct ArgumentTypeError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// A file that cannot be opened, read or written; the message names it.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A state the engine never reaches from any input: a fault in the engine.
struct InternalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace tessik
