/*
 * Reads the identifier out of a bundle's property list, and finds the bundles around a path by its
 * text alone.
 */
#include "platform/bundle.h"

#include "engine/format/plist.h"

#include <QFile>

#include <string_view>

namespace velmora::bundle {

std::optional<QString> identifier(const std::filesystem::path& infoPlist) {
    QFile file(QString::fromStdString(infoPlist.string()));
    if (!file.open(QIODevice::ReadOnly) || file.size() > infoLimit)
        return std::nullopt;
    // read(limit + 1) rather than trusting size(): a file may grow, and /proc-like files lie.
    const QByteArray data = file.read(infoLimit + 1);
    // A file of exactly infoLimit bytes passes; the one extra byte asked for above reveals a
    // longer one.
    if (data.size() > infoLimit)
        return std::nullopt;

    const plist::Strings read =
        plist::strings(std::string_view(data.constData(), static_cast<std::size_t>(data.size())),
                       {"CFBundleIdentifier"});
    const auto found = read.values.find("CFBundleIdentifier");
    if (read.refusal || found == read.values.end())
        return std::nullopt;
    return QString::fromStdString(found->second);
}

std::vector<std::filesystem::path> enclosing(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> folders;
    // Starts at the parent, so path itself is not considered: /a/X.app/Contents/MacOS/x gives
    // /a/X.app. The root is its own parent, so without that test an absolute path would loop
    // forever.
    for (std::filesystem::path folder = path.parent_path();
         !folder.empty() && folder != folder.root_path(); folder = folder.parent_path()) {
        if (folder.extension() == ".app")
            folders.push_back(folder);
    }
    return folders;
}

} // namespace velmora::bundle
