#include "engine/format/decode.h"

#include <nlohmann/json.hpp>

#include <array>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>

namespace velmora {

using Json = nlohmann::json;

namespace {

// Decodes the body straight from the parser's events into a Manifest, without building the JSON
// document first: for the largest manifests that saves more than half the time of a parse, and
// every allocation but the Manifest's own.
//
// The outcome is the one of reading a parsed document with strict accessors: a syntax error,
// then a non-object body, a missing key or a value of another type (a fraction, a string or a
// boolean for an integer, an integer beyond the signed 64-bit range, a null anywhere) each throw
// the decoder's own exception. Keys not in the format are skipped with everything inside them.
// A key given twice counts with its last value, as in the document, so an error in an earlier
// value is kept pending in its key's state and only thrown if no later value replaces it.
class Decoder {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    Manifest finish() {
        if (rootError_)
            std::rethrow_exception(rootError_);
        for (const KeyState& state : root_)
            state.require();
        return std::move(manifest_);
    }

    bool null() { return scalar(Kind::null); }
    bool boolean(bool value) {
        if (settles(Key::executable))
            file_.executable = value;
        return scalar(Kind::boolean);
    }
    bool number_integer(number_integer_t value) {
        if (level_ == Level::frames && skip_ == 0) {
            file_.frameLengths.push_back(value);
            return true;
        }
        if (integerKey())
            *integerField() = value;
        return scalar(Kind::integer);
    }
    bool number_unsigned(number_unsigned_t value) {
        if (level_ == Level::frames && skip_ == 0) {
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                pending(framesError_, std::make_exception_ptr(Json::out_of_range::create(
                                          406, "a packed length is out of range", nullptr)));
            else
                file_.frameLengths.push_back(static_cast<std::int64_t>(value));
            return true;
        }
        if (integerKey()) {
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                keyState().fail(std::make_exception_ptr(Json::out_of_range::create(
                    406, std::string("\"") + keyState().name + "\" is out of range", nullptr)));
                return true;
            }
            *integerField() = static_cast<std::int64_t>(value);
        }
        return scalar(Kind::integer);
    }
    bool number_float(number_float_t, const string_t&) { return scalar(Kind::fraction); }
    bool binary(binary_t&) { return scalar(Kind::binary); }
    // Copied, not moved: the lexer keeps its buffer's capacity for the next string, which a move
    // would take away, costing a regrowth per string.
    bool string(string_t& value) {
        if (level_ == Level::chunks && skip_ == 0) {
            file_.chunks.push_back(value);
            return true;
        }
        if (level_ == Level::reference && skip_ == 0) {
            delta_.reference.push_back(value);
            return true;
        }
        if (settles(Key::product))
            manifest_.product = value;
        else if (settles(Key::path))
            file_.path = value;
        return scalar(Kind::string);
    }

    bool key(string_t& name) {
        if (skip_ > 0)
            return true;
        key_ = Key::none;
        if (level_ == Level::root) {
            for (std::size_t i = 0; i < root_.size(); ++i)
                if (name == root_[i].name)
                    key_ = static_cast<Key>(i);
        } else if (level_ == Level::delta) {
            for (std::size_t i = 0; i < deltaKeys_.size(); ++i)
                if (name == deltaKeys_[i].name)
                    key_ = static_cast<Key>(firstDeltaKey + i);
        } else {
            for (std::size_t i = 0; i < fileKeys_.size(); ++i)
                if (name == fileKeys_[i].name)
                    key_ = static_cast<Key>(firstFileKey + i);
        }
        return true;
    }

    bool start_object(std::size_t) {
        if (skip_ > 0) {
            ++skip_;
        } else if (level_ == Level::top) {
            level_ = Level::root;
        } else if (level_ == Level::files) {
            file_ = Manifest::File{};
            for (KeyState& state : fileKeys_)
                state.clear();
            level_ = Level::file;
        } else if (level_ == Level::deltas) {
            delta_ = Manifest::Delta{};
            for (KeyState& state : deltaKeys_)
                state.clear();
            level_ = Level::delta;
        } else {
            container("object");
        }
        return true;
    }
    bool end_object() {
        if (skip_ > 0) {
            leave();
        } else if (level_ == Level::file) {
            std::exception_ptr error;
            for (const KeyState& state : fileKeys_)
                if (!error)
                    error = state.problem();
            if (error)
                pending(filesError_, error);
            else
                manifest_.files.push_back(std::move(file_));
            level_ = Level::files;
        } else if (level_ == Level::delta) {
            std::exception_ptr error;
            for (const KeyState& state : deltaKeys_)
                if (!error)
                    error = state.problem();
            if (error)
                pending(deltasError_, error);
            else
                file_.deltas.push_back(std::move(delta_));
            level_ = Level::deltas;
        } else {
            level_ = Level::done;
        }
        return true;
    }

    bool start_array(std::size_t) {
        if (skip_ > 0) {
            ++skip_;
        } else if (level_ == Level::root && key_ == Key::files) {
            manifest_.files.clear();
            filesError_ = nullptr;
            level_ = Level::files;
        } else if (level_ == Level::file && key_ == Key::chunks) {
            file_.chunks.clear();
            chunksError_ = nullptr;
            level_ = Level::chunks;
        } else if (level_ == Level::file && key_ == Key::frames) {
            file_.frameLengths.clear();
            framesError_ = nullptr;
            level_ = Level::frames;
        } else if (level_ == Level::file && key_ == Key::deltas) {
            file_.deltas.clear();
            deltasError_ = nullptr;
            level_ = Level::deltas;
        } else if (level_ == Level::delta && key_ == Key::reference) {
            delta_.reference.clear();
            referenceError_ = nullptr;
            level_ = Level::reference;
        } else {
            container("array");
        }
        return true;
    }
    bool end_array() {
        if (skip_ > 0) {
            leave();
        } else if (level_ == Level::files) {
            keyState(Key::files).settle(filesError_);
            level_ = Level::root;
        } else if (level_ == Level::frames) {
            keyState(Key::frames).settle(framesError_);
            level_ = Level::file;
        } else if (level_ == Level::deltas) {
            keyState(Key::deltas).settle(deltasError_);
            level_ = Level::file;
        } else if (level_ == Level::reference) {
            keyState(Key::reference).settle(referenceError_);
            level_ = Level::delta;
        } else {
            keyState(Key::chunks).settle(chunksError_);
            level_ = Level::file;
        }
        return true;
    }

    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

  private:
    // Where the parser stands in the fixed shape of the format.
    enum class Level { top, root, files, file, chunks, frames, deltas, delta, reference, done };
    // The record keys, root ones first, then a file's, then a delta's; the order of root_,
    // fileKeys_ and deltaKeys_.
    enum class Key {
        build,
        protocol,
        product,
        minimumLauncher,
        files,
        path,
        size,
        executable,
        chunks,
        frames, // the frames' lengths, optional: a launcher that does not know the key installs
                // from the plain objects
        deltas, // optional, as the frames are
        chunk,
        reference,
        length,
        none
    };
    static constexpr std::size_t firstFileKey = static_cast<std::size_t>(Key::path);
    static constexpr std::size_t firstDeltaKey = static_cast<std::size_t>(Key::chunk);

    // One key of a record as its last occurrence left it: absent, a value, or a pending error.
    struct KeyState {
        explicit KeyState(const char* key, bool needed = true) noexcept
            : name(key), required(needed) {}
        const char* name;
        bool required;
        bool seen = false;
        std::exception_ptr error;

        void clear() {
            seen = false;
            error = nullptr;
        }
        void settle(std::exception_ptr failure = nullptr) {
            seen = true;
            error = std::move(failure);
        }
        void fail(std::exception_ptr failure) { settle(std::move(failure)); }
        [[nodiscard]] std::exception_ptr problem() const {
            if (!seen && required)
                return std::make_exception_ptr(Json::out_of_range::create(
                    403, std::string("key '") + name + "' not found", nullptr));
            return error;
        }
        void require() const {
            if (const std::exception_ptr failure = problem())
                std::rethrow_exception(failure);
        }
    };

    KeyState& keyState(Key key) {
        const auto index = static_cast<std::size_t>(key);
        if (index >= firstDeltaKey)
            return deltaKeys_[index - firstDeltaKey];
        return index < firstFileKey ? root_[index] : fileKeys_[index - firstFileKey];
    }
    // The record that holds key.
    [[nodiscard]] static Level recordOf(Key key) {
        return key < Key::path ? Level::root : key < Key::chunk ? Level::file : Level::delta;
    }
    KeyState& keyState() { return keyState(key_); } // of the key last read

    // Whether a value arriving now is the value of key.
    [[nodiscard]] bool settles(Key key) const {
        return skip_ == 0 && key_ == key && level_ == recordOf(key);
    }
    [[nodiscard]] bool integerKey() const {
        return settles(Key::build) || settles(Key::protocol) || settles(Key::minimumLauncher) ||
               settles(Key::size) || settles(Key::chunk) || settles(Key::length);
    }
    std::int64_t* integerField() {
        switch (key_) {
        case Key::build:
            return &manifest_.build;
        case Key::protocol:
            return &manifest_.protocolVersion;
        case Key::minimumLauncher:
            return &manifest_.minimumLauncher;
        case Key::chunk:
            return &delta_.chunk;
        case Key::length:
            return &delta_.length;
        default:
            return &file_.size;
        }
    }
    // The kinds of scalar the parser reports.
    enum class Kind { null, boolean, integer, fraction, string, binary };
    [[nodiscard]] static const char* typeName(Kind kind) {
        switch (kind) {
        case Kind::null:
            return "null";
        case Kind::boolean:
            return "boolean";
        case Kind::integer:
        case Kind::fraction:
            return "number";
        case Kind::string:
            return "string";
        case Kind::binary:
            return "binary";
        }
        return "value";
    }
    // The type each key must hold, for the error of any other; arrays are never scalars.
    [[nodiscard]] static std::optional<Kind> wanted(Key key) {
        switch (key) {
        case Key::product:
        case Key::path:
            return Kind::string;
        case Key::executable:
            return Kind::boolean;
        case Key::files:
        case Key::chunks:
        case Key::frames:
        case Key::deltas:
        case Key::reference:
            return std::nullopt;
        default:
            return Kind::integer;
        }
    }
    [[nodiscard]] std::exception_ptr mismatch(const char* type) {
        static constexpr const char* names[] = {"null",     "a boolean", "an integer",
                                                "a number", "a string",  "binary"};
        const std::optional<Kind> kind = wanted(key_);
        return typeError(std::string("\"") + keyState().name + "\" must be " +
                             (kind ? names[static_cast<int>(*kind)] : "an array"),
                         type);
    }

    static std::exception_ptr typeError(const std::string& what, const char* type) {
        return std::make_exception_ptr(
            Json::type_error::create(302, what + ", but is " + type, nullptr));
    }
    static void pending(std::exception_ptr& first, std::exception_ptr error) {
        if (!first)
            first = std::move(error);
    }

    // A value of type where the format wants another: the error for the place it stands in,
    // unless that place is ignored (a key the format does not know).
    void misplaced(const char* type) {
        switch (level_) {
        case Level::top:
            rootError_ = typeError("type must be object", type);
            break;
        case Level::files:
            pending(filesError_, typeError("type must be object", type));
            break;
        case Level::chunks:
            pending(chunksError_, typeError("a chunk name must be a string", type));
            break;
        case Level::frames:
            pending(framesError_, typeError("a packed length must be an integer", type));
            break;
        case Level::deltas:
            pending(deltasError_, typeError("a delta must be an object", type));
            break;
        case Level::reference:
            pending(referenceError_, typeError("a reference's chunk must be a string", type));
            break;
        case Level::root:
        case Level::file:
        case Level::delta:
            if (key_ != Key::none)
                keyState().fail(mismatch(type));
            break;
        case Level::done:
            break;
        }
    }

    // A scalar arrived; settles its key, or records why it cannot.
    bool scalar(Kind kind) {
        if (skip_ > 0)
            return true;
        const bool atItsPlace =
            (level_ == Level::root || level_ == Level::file || level_ == Level::delta) &&
            key_ != Key::none && wanted(key_) == kind;
        if (atItsPlace)
            keyState().settle();
        else
            misplaced(typeName(kind));
        if (level_ == Level::top)
            level_ = Level::done;
        return true;
    }

    // An object or array where the format has none: skipped with all it holds, and an error for
    // the place it stands in unless that place is ignored.
    void container(const char* type) {
        skip_ = 1;
        misplaced(type);
    }
    void leave() {
        if (--skip_ == 0 && level_ == Level::top)
            level_ = Level::done;
    }

    Manifest manifest_;
    Manifest::File file_;
    Manifest::Delta delta_;
    Level level_ = Level::top;
    Key key_ = Key::none;
    int skip_ = 0; // depth inside a skipped value
    std::exception_ptr rootError_, filesError_, chunksError_, framesError_, deltasError_,
        referenceError_;
    std::array<KeyState, 5> root_{KeyState("build"), KeyState("protocol"), KeyState("product"),
                                  KeyState("minimumLauncher"), KeyState("files")};
    std::array<KeyState, 6> fileKeys_{KeyState("path"),          KeyState("size"),
                                      KeyState("executable"),    KeyState("chunks"),
                                      KeyState("packed", false), KeyState("deltas", false)};
    std::array<KeyState, 3> deltaKeys_{KeyState("chunk"), KeyState("reference"),
                                       KeyState("length")};
};

} // namespace

Manifest decode(std::string_view body) {
    Decoder decoder;
    Json::sax_parse(body.begin(), body.end(), &decoder);
    // The lexer takes a NUL byte for the end of its input, as in a C string, so an object, a NUL
    // and anything at all would pass as the object. JSON text holds no NUL byte anywhere: the
    // lexer refuses one inside a string, and before the value ends one is an early end. So a NUL
    // in a body that parsed is where the bytes after the value begin.
    if (const std::size_t stop = body.find('\0'); stop != std::string_view::npos)
        throw Json::parse_error::create(
            101, stop + 1,
            "syntax error while parsing value - unexpected NUL; expected end of input", nullptr);
    Manifest manifest = decoder.finish();
    // The list grew by doubling; a manifest lives for the whole run, and a run may hold two.
    manifest.files.shrink_to_fit();
    return manifest;
}

} // namespace velmora
