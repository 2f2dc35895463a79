/*
 * Gives tests real files to work on and ways to look at them afterwards. Setting up fails loudly,
 * with an exception from TempDir or write(), while the folder's removal ignores errors because it
 * runs in a destructor. mode() and metadata() use lstat, so they describe a link and not its
 * target.
 */
#include "tests/support/files.h"

#include <fcntl.h>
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
    // Resolves links in the temporary folder's own path, such as /var on macOS, so that paths
    // built from it match those a program reports after resolving them.
    path_ = fs::canonical(templ);
}

TempDir::~TempDir() {
    // Each folder gets its bits back when it is visited, before the next increment opens it. Links
    // are skipped, as changing their permissions would reach the target.
    std::error_code ignored;
    // Tests take execute and write bits away; give them back so everything can go.
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

void write(const fs::path& path, std::string_view content, bool executable) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes what is buffered, so the check below also catches a failure of that last
    // write.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
    // Set explicitly, so neither the umask nor the mode of an earlier file at path matters.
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
    // Drops the file type: 0100644 becomes 0644.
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

// A generator in 32-bit arithmetic that wraps around. It takes the top byte of each state because
// the low bits of such a generator repeat soon. With one seed, a shorter pattern is the beginning
// of a longer one.
std::string pattern(std::int64_t size, unsigned seed) {
    std::string out(static_cast<std::size_t>(size), '\0');
    std::uint32_t state = 2166136261u ^ (seed * 16777619u);
    for (char& c : out) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return out;
}

Descriptor openRead(const fs::path& path) {
    return Descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// Does not truncate: bytes of an existing file stay until they are overwritten.
Descriptor openWrite(const fs::path& path) {
    return Descriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
}

} // namespace velmora::test
