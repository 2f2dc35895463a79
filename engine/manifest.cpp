#include "manifest.h"

#include "crypto.h"
#include "failure.h"
#include "store.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>

namespace velmora {

using Json = nlohmann::json;

namespace {

// Strict decoding: the decoder's own errors for a missing key or a value of another type, and
// never a silent conversion (a fraction, a string or a boolean for an integer).
const Json& field(const Json& object, const char* key) {
    if (!object.is_object())
        throw Json::type_error::create(
            302, std::string("type must be object, but is ") + object.type_name(), &object);
    return object.at(key); // Json::out_of_range when missing
}

std::int64_t integer(const Json& object, const char* key) {
    const Json& value = field(object, key);
    if (!value.is_number_integer())
        throw Json::type_error::create(
            302, std::string("\"") + key + "\" must be an integer, but is " + value.type_name(),
            &value);
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw Json::out_of_range::create(406, std::string("\"") + key + "\" is out of range",
                                         &value);
    return value.get<std::int64_t>();
}

std::string string(const Json& value, const char* what) {
    if (!value.is_string())
        throw Json::type_error::create(
            302, std::string(what) + " must be a string, but is " + value.type_name(), &value);
    return value.get<std::string>();
}

const Json& array(const Json& object, const char* key) {
    const Json& value = field(object, key);
    if (!value.is_array())
        throw Json::type_error::create(
            302, std::string("\"") + key + "\" must be an array, but is " + value.type_name(),
            &value);
    return value;
}

Manifest decode(const Json& body) {
    Manifest manifest;
    manifest.build = integer(body, "build");
    manifest.protocolVersion = integer(body, "protocol");
    manifest.product = string(field(body, "product"), "\"product\"");
    manifest.minimumLauncher = integer(body, "minimumLauncher");
    const Json& files = array(body, "files");
    manifest.files.reserve(files.size());
    for (const Json& entry : files) {
        Manifest::File file;
        file.path = string(field(entry, "path"), "\"path\"");
        file.size = integer(entry, "size");
        const Json& executable = field(entry, "executable");
        if (!executable.is_boolean())
            throw Json::type_error::create(
                302,
                std::string("\"executable\" must be a boolean, but is ") + executable.type_name(),
                &executable);
        file.executable = executable.get<bool>();
        const Json& chunks = array(entry, "chunks");
        file.chunks.reserve(chunks.size());
        for (const Json& chunk : chunks)
            file.chunks.push_back(string(chunk, "a chunk name"));
        manifest.files.push_back(std::move(file));
    }
    return manifest;
}

// Unicode lowercasing of the whole string, independent of the user's locale.
std::string lowercase(const std::string& text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

bool chunkName(std::string_view name) {
    if (name.size() != 64)
        return false;
    for (const char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

bool components(std::string_view path) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('/', start);
        const std::string_view piece = path.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (piece.empty() || piece == "." || piece == "..")
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

void check(bool rule) {
    if (!rule)
        throw Failure(Failure::verification);
}

} // namespace

std::int64_t Manifest::total() const noexcept {
    std::int64_t sum = 0;
    for (const File& file : files)
        sum += file.size;
    return sum;
}

Manifest Manifest::parse(std::span<const std::byte> signedBytes, const PublicKey& key) {
    check(signedBytes.size() < sizeLimit);
    const std::string_view all = text(signedBytes);
    const std::size_t feed = all.find('\n');
    check(feed != std::string_view::npos);
    const std::optional<Bytes> signature = fromBase64(all.substr(0, feed));
    check(signature.has_value());
    const std::span<const std::byte> body = signedBytes.subspan(feed + 1);
    check(key.verify(*signature, body));

    const std::string_view source = text(body);
    Manifest manifest = decode(Json::parse(source.begin(), source.end()));

    check(manifest.product == productName && manifest.build > 0 && manifest.protocolVersion > 0 &&
          !manifest.files.empty() && manifest.files.size() <= maximumFiles);
    if (manifest.minimumLauncher > launcherVersion)
        throw Failure(Failure::obsolete);

    std::unordered_set<std::string> seen;
    seen.reserve(manifest.files.size());
    bool launchable = false;
    for (const File& file : manifest.files) {
        const std::string_view path = file.path;
        check(path.starts_with("Contents/"));
        check(path.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos);
        check(components(path));
        check(seen.insert(lowercase(file.path)).second);
        check(file.size >= 0 && file.size <= sizeCeiling);
        check(static_cast<std::int64_t>(file.chunks.size()) ==
              (file.size + chunkSize - 1) / chunkSize);
        check(std::all_of(file.chunks.begin(), file.chunks.end(), chunkName));
        launchable = launchable || (path == "Contents/MacOS/Velmora" && file.executable);
    }
    check(launchable);
    check(seen.contains("contents/info.plist"));
    check(manifest.total() < sizeCeiling);
    return manifest;
}

nlohmann::json body(const Manifest& manifest) {
    nlohmann::json files = nlohmann::json::array();
    for (const Manifest::File& file : manifest.files)
        files.push_back({{"path", file.path},
                         {"size", file.size},
                         {"executable", file.executable},
                         {"chunks", file.chunks}});
    return {{"build", manifest.build},
            {"protocol", manifest.protocolVersion},
            {"product", manifest.product},
            {"minimumLauncher", manifest.minimumLauncher},
            {"files", std::move(files)}};
}

} // namespace velmora
