#include "tests/support/fixtures.h"

#include "engine/format/crypto.h"
#include "engine/format/digest.h"
#include "engine/format/frame_codec.h"
#include "engine/format/manifest.h"
#include "engine/format/names.h"
#include "tests/support/game.h"
#include "tools/velmora-publish/keys.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace velmora::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string templ = (fs::temp_directory_path() / "velmora-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), templ);
    path_ = fs::canonical(templ);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests take execute and write bits away; give them back so everything can go.
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

Signer::Signer() : key_(std::make_shared<publish::PrivateKey>(publish::PrivateKey::generate())) {}

Bytes Signer::publicKey() const {
    return key_->publicKey();
}

std::string Signer::publicText() const {
    return key_->publicText();
}

Bytes Signer::signature(std::span<const std::byte> message) const {
    return key_->signature(message);
}

Bytes Signer::sign(std::string_view body) const {
    return signedForm(signature(bytes(body)), body);
}

void Signer::save(const fs::path& pem) const {
    // The publisher's key refuses to overwrite; a test may save twice to one place.
    fs::remove(pem);
    key_->save(pem);
}

void write(const fs::path& path, std::string_view content, bool executable) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
    fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

mode_t mode(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        throw std::system_error(errno, std::generic_category(), path.string());
    return info.st_mode & 07777;
}

std::map<std::string, std::string> metadata(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0)
            throw std::system_error(errno, std::generic_category(), entry.path().string());
        entries[entry.path().string()] =
            std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " +
            std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    }
    return entries;
}

std::string pattern(std::int64_t size, unsigned seed) {
    std::string out(static_cast<std::size_t>(size), '\0');
    std::uint32_t state = 2166136261u ^ (seed * 16777619u);
    for (char& c : out) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return out;
}

nlohmann::json entry(std::string_view path, std::string_view content, bool executable) {
    nlohmann::json chunks = nlohmann::json::array();
    for (std::size_t offset = 0; offset < content.size();
         offset += static_cast<std::size_t>(chunkSize))
        chunks.push_back(
            digest(bytes(content.substr(offset, static_cast<std::size_t>(chunkSize)))));
    return {{"path", path},
            {"size", content.size()},
            {"executable", executable},
            {"chunks", std::move(chunks)}};
}

nlohmann::json entries(const std::vector<File>& files) {
    nlohmann::json out = nlohmann::json::array();
    for (const File& file : files)
        out.push_back(entry(file.path, file.content, file.executable));
    return out;
}

Bytes publish(Objects& channel, const Signer& signer, std::int64_t build,
              const std::vector<File>& files) {
    for (const File& file : files)
        for (std::size_t offset = 0; offset < file.content.size();
             offset += static_cast<std::size_t>(chunkSize)) {
            const std::span<const std::byte> chunk = bytes(
                std::string_view(file.content).substr(offset, static_cast<std::size_t>(chunkSize)));
            channel[objectName(digest(chunk))] = Bytes(chunk.begin(), chunk.end());
        }
    Bytes manifest = signer.sign(body(build, entries(files)).dump());
    channel[std::string(manifestName)] = manifest;
    return manifest;
}

Bytes publishFramed(Objects& channel, const Signer& signer, std::int64_t build,
                    const std::vector<File>& files, int level, int minimum) {
    nlohmann::json listed = entries(files);
    for (std::size_t f = 0; f < files.size(); ++f) {
        nlohmann::json lengths = nlohmann::json::array();
        bool any = false;
        const std::string& content = files[f].content;
        for (std::size_t offset = 0; offset < content.size();
             offset += static_cast<std::size_t>(chunkSize)) {
            const std::span<const std::byte> chunk = bytes(
                std::string_view(content).substr(offset, static_cast<std::size_t>(chunkSize)));
            channel[objectName(digest(chunk))] = Bytes(chunk.begin(), chunk.end());
            const Bytes frame = frameOf(chunk, level);
            const bool saves =
                frame.size() * 100 <= chunk.size() * static_cast<std::size_t>(100 - minimum);
            if (saves)
                channel[frameName(digest(chunk))] = frame;
            lengths.push_back(saves ? frame.size() : 0);
            any = any || saves;
        }
        if (any)
            listed[f]["packed"] = std::move(lengths);
    }
    Bytes manifest = signer.sign(body(build, std::move(listed)).dump());
    channel[std::string(manifestName)] = manifest;
    return manifest;
}

nlohmann::json body(std::int64_t build, nlohmann::json files) {
    if (files.is_null())
        files = entries(game());
    return {{"build", build},
            {"protocol", 1},
            {"product", Manifest::productName},
            {"minimumLauncher", 1},
            {"files", std::move(files)}};
}

} // namespace velmora::test
