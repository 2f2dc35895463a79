/*
 * Builds a certificate folder in dir_ and bind-mounts it over the system's, inside a mount
 * namespace made for the calling thread. The constructor gives up at the first step that fails,
 * leaving the cause in reason_ and mounted_ false, and only a complete mount sets mounted_.
 * authority() is separate: it makes a root certificate that can be passed to the constructor, and
 * it throws on failure.
 */
#include "tests/support/system_store.h"

#include "tests/support/process.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::test {

namespace fs = std::filesystem;

namespace {

// openssl, the command, run to its end; what it said when it failed.
std::optional<std::string> openssl(const std::vector<std::string>& arguments) {
    const std::optional<std::string> program = onPath("openssl");
    if (!program)
        return "openssl is not installed (apt-get install openssl)";
    std::vector<std::string> command{*program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const Ran ran = spawn(command);
    if (ran.status != 0)
        return "openssl " + arguments.front() + " failed: " + ran.errText;
    return std::nullopt;
}

} // namespace

SystemStore::SystemStore(const std::vector<fs::path>& certificates) {
    if (::geteuid() != 0) {
        reason_ = "needs root to mount over it";
        return;
    }
    if (!fs::is_directory(folder)) {
        reason_ = "there is no such folder here";
        return;
    }
    std::ofstream bundle(dir_ / "ca-certificates.crt", std::ios::binary);
    // Each certificate is written twice: into the bundle, for readers of a single file, and as
    // root0.pem, root1.pem and so on, for the lookup by hash.
    for (std::size_t i = 0; i < certificates.size(); ++i) {
        const std::string pem = slurp(certificates[i]);
        bundle << pem;
        std::ofstream(dir_ / ("root" + std::to_string(i) + ".pem"), std::ios::binary) << pem;
    }
    bundle.close();
    // The bundle is closed first so that its contents are on disk. rehash links hashed names to
    // the files by relative name, so the links still resolve when the folder is seen at its
    // mounted path.
    if (const std::optional<std::string> failed = openssl({"rehash", dir_.path().string()})) {
        reason_ = *failed;
        return;
    }
    // This changes the calling thread alone; threads already running keep the old namespace. It
    // can fail even for root, in a container without the capability for it.
    if (::unshare(CLONE_NEWNS) != 0) {
        reason_ = std::string("no mount namespace of its own: ") + std::strerror(errno);
        return;
    }
    // Private first: under a shared root the bind mount would reach the machine's namespace too.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(dir_.path().c_str(), folder, nullptr, MS_BIND, nullptr) != 0) {
        reason_ = std::string("cannot mount: ") + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

SystemStore::~SystemStore() {
    // Must run on a thread in the namespace made above, since another thread would unmount in its
    // own. The body runs before dir_ is destroyed, so the mount is gone before its source is
    // removed.
    if (mounted_)
        ::umount2(folder, MNT_DETACH);
}

// name becomes both the file name and the subject, so "other" gives other.pem, other.key and
// /CN=other; a slash in it would break both. The key is left unencrypted and the certificate lasts
// two days.
fs::path authority(const fs::path& folder, std::string_view name) {
    const fs::path pem = folder / (std::string(name) + ".pem");
    const fs::path key = folder / (std::string(name) + ".key");
    if (const std::optional<std::string> failed =
            openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", key.string(), "-out", pem.string(), "-days", "2", "-subj",
                     "/CN=" + std::string(name), "-addext", "basicConstraints=critical,CA:TRUE"}))
        throw std::runtime_error(*failed);
    return pem;
}

} // namespace velmora::test
