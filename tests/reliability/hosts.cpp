/*
 * Runs one update inside the test's own process and turns its ending, an exception included, into
 * a value that tests can compare; it also reads the installed manifest back from the data folder.
 */
#include "tests/reliability/hosts.h"

#include "engine/base/posix.h"
#include "engine/net/download.h"
#include "engine/net/transfers.h"
#include "engine/store/data_folder.h"
#include "engine/update/updater.h"
#include "engine/update/windowed.h"
#include "tests/reliability/stage.h"

#include <exception>
#include <memory>

namespace velmora::test {

Outcome updateFrom(const std::filesystem::path& root, const Bytes& key,
                   const std::vector<Channel>& hosts, int connections) {
    Outcome outcome;
    try {
        Transfers::Settings settings;
        settings.connections = connections;
        Updater::Options options;
        // Keeps the caller's order; each callback owns a copy of its channel, so it does not
        // depend on the hosts vector.
        for (const Channel& host : hosts)
            options.hosts.emplace_back([host](std::string_view name, std::stop_token stop) {
                return download(host, name, std::move(stop));
            });
        options.verifier = Programs::codesign;
        options.window = transferWindow(hosts, settings);
        const std::shared_ptr<Updater> updater = Updater::create(root, key, std::move(options));
        (void)updater->update();
    } catch (const std::exception& error) {
        // Set only here, so an empty kind means that nothing was thrown.
        outcome.kind = cause(std::current_exception()).kind;
        outcome.what = error.what();
    }
    return outcome;
}

Bytes activeManifest(const std::filesystem::path& root) {
    const Bytes record = load(root / DataFolder::recordName);
    // The record's first byte precedes the manifest and is dropped: 101 bytes give a manifest of
    // 100.
    return Bytes(record.begin() + 1, record.end());
}

} // namespace velmora::test
