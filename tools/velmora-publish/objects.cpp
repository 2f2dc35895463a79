#include "tools/velmora-publish/objects.h"

#include "tools/velmora-publish/growth.h"

#include "engine/base/descriptor.h"
#include "engine/base/posix.h"
#include "engine/format/digest.h"
#include "engine/format/frame_codec.h"
#include "engine/format/names.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace velmora::publish {

namespace fs = std::filesystem;

namespace {

// Reads until data is full or the file ends; the count read.
std::size_t fillOrFail(int fd, std::span<std::byte> data, const fs::path& path) {
    const std::int64_t got = readFull(fd, data);
    if (got < 0)
        throwErrno(path);
    return static_cast<std::size_t>(got);
}

// Whether the object at path holds exactly chunk; compared in small pieces so that no second
// chunk is ever held in memory.
bool holds(const fs::path& path, std::span<const std::byte> chunk) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size != static_cast<off_t>(chunk.size()))
        return false;
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file)
        return false;
    std::array<std::byte, 65536> piece{};
    for (std::size_t offset = 0; offset < chunk.size();) {
        const std::size_t want = std::min(piece.size(), chunk.size() - offset);
        if (fillOrFail(file.get(), std::span(piece).first(want), path) != want ||
            std::memcmp(piece.data(), chunk.data() + offset, want) != 0)
            return false;
        offset += want;
    }
    return true;
}

// A scanned file open for reading, which must stay the file that was scanned until it has been
// read whole; anything else is refused as a file that changed while it was published.
class Input {
  public:
    // Opens path, which file describes. O_NOFOLLOW and the checks: what is read is the regular
    // file that was scanned.
    Input(fs::path path, const Manifest::File& file)
        : path_(std::move(path)), file_(file),
          input_(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {
        if (!input_)
            throwErrno(path_);
        if (::fstat(input_.get(), &opened_) != 0)
            throwErrno(path_);
        if (!S_ISREG(opened_.st_mode) || opened_.st_size != file.size ||
            ((opened_.st_mode & S_IXUSR) != 0) != file.executable)
            throw changed();
    }

    // Fills chunk whole with the file's next bytes.
    void read(std::span<std::byte> chunk) {
        if (fillOrFail(input_.get(), chunk, path_) != chunk.size())
            throw changed();
    }

    // Refuses the file when it goes on after the bytes read, or moved since it was opened.
    void finish() {
        std::byte extra{};
        if (fillOrFail(input_.get(), std::span(&extra, 1), path_) != 0)
            throw changed();
        // A writer that is not done, or a copy in progress, leaves its mark in the times even when
        // the size comes out the same; chunks from two versions would each match their digest.
        struct stat after {};
        if (::fstat(input_.get(), &after) != 0)
            throwErrno(path_);
        if (after.st_size != opened_.st_size || after.st_mtim.tv_sec != opened_.st_mtim.tv_sec ||
            after.st_mtim.tv_nsec != opened_.st_mtim.tv_nsec ||
            after.st_ctim.tv_sec != opened_.st_ctim.tv_sec ||
            after.st_ctim.tv_nsec != opened_.st_ctim.tv_nsec)
            throw changed();
    }

  private:
    [[nodiscard]] std::runtime_error changed() const {
        return std::runtime_error(
            file_.path + " changed while it was being published (its size, modification or "
                         "change time moved): let whatever writes the build folder finish, "
                         "then publish again");
    }

    fs::path path_;
    const Manifest::File& file_;
    Descriptor input_;
    struct stat opened_ {};
};

} // namespace

Objects::Objects(fs::path channel, mode_t mode, int level, const Growth& growth,
                 const Progress& progress, const Bases& bases, const Manifest& manifest)
    : channel_(std::move(channel)), mode_(mode), level_(level), growth_(growth),
      progress_(progress), bases_(bases),
      buffer_(level > 0 ? 0 : static_cast<std::size_t>(chunkSize)), ahead_(hashThreads()),
      pool_(level > 0 ? hashThreads() : 0) {
    summary_.files = static_cast<std::int64_t>(manifest.files.size());
    summary_.bytes = manifest.total();
}

void Objects::publish(const fs::path& app, Manifest::File& file, std::size_t index) {
    const fs::path source = app / file.path;
    const std::string filename = source.filename().string();
    Input input(source, file);
    std::int64_t left = file.size;
    for (std::size_t k = 0; k < file.chunks.size(); ++k) {
        const auto length = static_cast<std::size_t>(std::min(chunkSize, left));
        // With frames each chunk has bytes of its own, which its work takes along.
        Bytes own(level_ > 0 ? length : 0);
        const std::span<std::byte> chunk =
            level_ > 0 ? std::span(own) : std::span(buffer_).first(length);
        input.read(chunk);
        left -= static_cast<std::int64_t>(chunk.size());
        read_ += static_cast<std::int64_t>(chunk.size());
        file.chunks[k] = digest(chunk);
        // Checked before the object is written: a refused build adds nothing to the channel.
        growth_.chunk(file, index, k);
        if (write(objectName(file.chunks[k]), chunk))
            ++summary_.fresh;
        else
            ++summary_.reused;
        if (level_ == 0) {
            if (progress_)
                progress_(read_, summary_.bytes, filename);
            continue;
        }
        while (pending_.size() >= ahead_)
            list();
        Pending& pending = pending_.emplace_back(Pending{&file, k, {}});
        // A chunk the build has at an earlier place takes that one's frame; its deltas are
        // listed there, where launchers fetch it.
        if (begun_.insert(file.chunks[k]).second)
            pending.made =
                pool_.submit([this, &file, k, own = std::move(own)] { return make(file, k, own); });
    }
    input.finish();
}

bool Objects::write(const std::string& name, std::span<const std::byte> bytes) const {
    const fs::path object = channel_ / name;
    if (holds(object, bytes))
        return false;
    replaceFile(object, bytes);
    if (::chmod(object.c_str(), mode_) != 0)
        throwErrno(object);
    return true;
}

Objects::Made Objects::make(const Manifest::File& file, std::size_t k,
                            std::span<const std::byte> chunk) const {
    Made made;
    const Bytes frame = velmora::frameOf(chunk, level_);
    if (frame.size() * 100 <= chunk.size() * static_cast<std::size_t>(100 - minimumSaving)) {
        (void)write(frameName(file.chunks[k]), frame);
        made.frameLength = static_cast<std::int64_t>(frame.size());
    }
    const std::int64_t cost =
        made.frameLength > 0 ? made.frameLength : static_cast<std::int64_t>(chunk.size());
    made.deltas = bases_.deltas(file, k, chunk, cost, level_,
                                [this](const std::string& name, std::span<const std::byte> bytes) {
                                    (void)write(name, bytes);
                                });
    return made;
}

void Objects::list() {
    Pending pending = std::move(pending_.front());
    pending_.pop_front();
    Manifest::File& file = *pending.file;
    const std::string& digest = file.chunks[pending.k];
    const Made made = pending.made.valid() ? pending.made.get() : Made{frames_.at(digest), {}};
    frames_.emplace(digest, made.frameLength);
    const std::int64_t length = file.chunkRange(pending.k).length;
    file.frameLengths.resize(file.chunks.size());
    file.frameLengths[pending.k] = made.frameLength;
    if (made.frameLength > 0) {
        ++summary_.frames;
        summary_.frameBytes += made.frameLength;
        summary_.chunkBytes += length;
    }
    for (const Manifest::Delta& delta : made.deltas) {
        ++summary_.deltas;
        summary_.deltaBytes += delta.length;
    }
    file.deltas.insert(file.deltas.end(), made.deltas.begin(), made.deltas.end());
    listed_ += length;
    if (progress_)
        progress_(listed_, summary_.bytes, fs::path(file.path).filename().string());
}

const Summary& Objects::finish(Manifest& manifest) {
    while (!pending_.empty())
        list();
    // A file none of whose chunks saves anything lists no frames at all.
    for (Manifest::File& file : manifest.files)
        if (std::all_of(file.frameLengths.begin(), file.frameLengths.end(),
                        [](std::int64_t length) { return length == 0; }))
            file.frameLengths.clear();
    return summary_;
}

} // namespace velmora::publish
