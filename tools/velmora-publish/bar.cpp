#include "tools/velmora-publish/bar.h"

#include "engine/printable.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace velmora::publish {

Bar::Bar(std::string_view step, bool quiet)
    : step_(step), quiet_(quiet), terminal_(::isatty(STDERR_FILENO) == 1) {}

Bar::~Bar() {
    if (drawn_)
        std::fputs("\n", stderr);
}

void Bar::show(std::int64_t done, std::int64_t total, std::string_view filename) {
    if (quiet_)
        return;
    if (!terminal_) {
        const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
        if (percent == percent_)
            return;
        percent_ = percent;
        std::fprintf(stderr, "%.*s %lld %lld %.*s\n", static_cast<int>(step_.size()), step_.data(),
                     static_cast<long long>(done), static_cast<long long>(total),
                     static_cast<int>(filename.size()), filename.data());
        std::fflush(stderr);
        return;
    }
    const int permille = total > 0 ? static_cast<int>(done * 1000 / total) : 1000;
    if (permille == permille_)
        return;
    permille_ = permille;
    constexpr int width = 30;
    const int filled = permille * width / 1000;
    const std::string bar = std::string(static_cast<std::size_t>(filled), '#') +
                            std::string(static_cast<std::size_t>(width - filled), '-');
    // Names are cut so the line fits an 80-column terminal and \r can redraw it.
    const std::string shown = printable(filename);
    const std::string_view name = std::string_view(shown).substr(0, 24);
    std::fprintf(stderr, "\r[%s] %3d%%  %8.1f / %.1f MB  %.*s\033[K", bar.c_str(), permille / 10,
                 static_cast<double>(done) / 1e6, static_cast<double>(total) / 1e6,
                 static_cast<int>(name.size()), name.data());
    std::fflush(stderr);
    drawn_ = true;
}

} // namespace velmora::publish
