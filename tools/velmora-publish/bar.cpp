/*
 * Turns byte counts into progress output, dropping calls that would not change what is shown. Log
 * lines are limited by whole percent and the drawn bar by tenths of a percent, each against its
 * own last value, which starts at -1 so that the first call gets through.
 */
#include "tools/velmora-publish/bar.h"

#include <cstdio>
#include <string>

namespace velmora::publish {

Bar::Bar(std::string_view step, bool quiet) : step_(step), quiet_(quiet), line_(stderr) {}

Bar::~Bar() {
    line_.end();
}

void Bar::show(std::int64_t done, std::int64_t total, std::string_view filename) {
    if (quiet_)
        return;
    if (!line_.terminal()) {
        // An empty total counts as complete, which also avoids dividing by zero.
        const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
        if (percent == percent_)
            return;
        percent_ = percent;
        line_.log(step_, done, total, filename);
        return;
    }
    const int permille = total > 0 ? static_cast<int>(done * 1000 / total) : 1000;
    if (permille == permille_)
        return;
    permille_ = permille;
    constexpr int width = 30;
    // Rounds down: at 505 permille 15 of the 30 places are filled, and the last fills only at
    // 1000.
    const int filled = permille * width / 1000;
    const std::string bar = std::string(static_cast<std::size_t>(filled), '#') +
                            std::string(static_cast<std::size_t>(width - filled), '-');
    line_.draw("[%s] %3d%%  %8.1f / %.1f MB  %s", bar.c_str(), permille / 10,
               static_cast<double>(done) / 1e6, static_cast<double>(total) / 1e6,
               cli::Line::shortName(filename).c_str());
}

} // namespace velmora::publish
