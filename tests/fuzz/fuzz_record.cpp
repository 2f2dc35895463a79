// Updater::current() on hostile "active" records: the bytes as they come (the slot letter and the
// signature), and with everything after the first byte signed by the harness key (the stored
// manifest's decoding and rules, reached through the record).
#include "engine/base/bytes.h"
#include "engine/errors/failure.h"
#include "engine/format/record.h"
#include "engine/store/data_folder.h"
#include "engine/update/updater.h"
#include "tests/fuzz/key.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// One data folder and one Updater for the whole process: creating them per input would fuzz the
// lock, not the record.
struct Store {
    fs::path root;
    std::shared_ptr<velmora::Updater> updater;

    Store() {
        std::string folder = (fs::temp_directory_path() / "velmora-fuzz-record-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr)
            std::abort();
        root = fs::path(folder) / "Player";
        updater = velmora::Updater::create(root, velmora::fuzz::publicBytes());
    }
    ~Store() {
        updater.reset();
        std::error_code ignored;
        fs::remove_all(root.parent_path(), ignored);
    }
};

Store& store() {
    static Store instance;
    return instance;
}

void put(const fs::path& path, std::span<const std::byte> data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        std::abort();
    const bool whole = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    ::close(fd);
    if (!whole)
        std::abort();
}

void check(std::span<const std::byte> record) {
    Store& s = store();
    put(s.root / velmora::DataFolder::recordName, record);
    std::optional<velmora::Updater::Installed> installed;
    try {
        installed = s.updater->current();
    } catch (const velmora::Failure&) {
        return;
    } catch (const nlohmann::json::exception&) {
        return;
    } catch (const std::system_error&) {
        return;
    }
    // A record that was there must never read as "nothing installed", and what it returns must
    // be the record itself: the letter of its first byte and every byte after it.
    if (!installed || record.empty())
        std::abort();
    const char letter = static_cast<char>(record[0]);
    if (installed->record.letter != std::string(1, letter) || (letter != 'A' && letter != 'B'))
        std::abort();
    const std::span<const std::byte> rest = record.subspan(1);
    if (installed->record.data.size() != rest.size() ||
        (!rest.empty() &&
         std::memcmp(installed->record.data.data(), rest.data(), rest.size()) != 0))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data), size);
    check(input);
    // Only slot letters make a record that reaches the manifest; other first bytes are the
    // first check's.
    if (!input.empty() && (input[0] == std::byte{'A'} || input[0] == std::byte{'B'})) {
        const velmora::Record record{std::string(1, static_cast<char>(input[0])),
                                     velmora::fuzz::sign(input.subspan(1))};
        check(record.encode());
    }
    return 0;
}
