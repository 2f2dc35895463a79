#include "platform/bundle.h"

#include <QFile>
#include <QXmlStreamReader>

namespace velmora::bundle {

std::optional<QString> identifier(const std::filesystem::path& infoPlist) {
    QFile file(QString::fromStdString(infoPlist.string()));
    if (!file.open(QIODevice::ReadOnly) || file.size() > infoLimit)
        return std::nullopt;
    // read(limit + 1) rather than trusting size(): a file may grow, and /proc-like files lie.
    const QByteArray data = file.read(infoLimit + 1);
    if (data.size() > infoLimit)
        return std::nullopt;

    QXmlStreamReader xml(data);
    if (!xml.readNextStartElement() || xml.name() != u"plist")
        return std::nullopt;
    if (!xml.readNextStartElement() || xml.name() != u"dict")
        return std::nullopt;
    // Children of the top-level dict alternate: <key>, then its value element.
    while (xml.readNextStartElement()) {
        if (xml.name() != u"key")
            return std::nullopt;
        const QString key = xml.readElementText();
        if (xml.hasError() || !xml.readNextStartElement())
            return std::nullopt;
        if (key == u"CFBundleIdentifier") {
            if (xml.name() != u"string")
                return std::nullopt;
            const QString value = xml.readElementText();
            if (xml.hasError())
                return std::nullopt;
            return value;
        }
        xml.skipCurrentElement(); // a value of any shape, nested dicts and arrays included
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> enclosing(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> folders;
    for (std::filesystem::path folder = path.parent_path();
         !folder.empty() && folder != folder.root_path(); folder = folder.parent_path()) {
        if (folder.extension() == ".app")
            folders.push_back(folder);
    }
    return folders;
}

} // namespace velmora::bundle
