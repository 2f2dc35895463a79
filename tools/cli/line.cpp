/*
 * Writes progress to a stream, either as separate log lines or as one terminal line redrawn in
 * place. The caller picks the form by asking terminal(), since log() and draw() do not check it.
 * draw() leaves the line open and end() closes it, so end() belongs before other output to the
 * same terminal.
 */
#include "tools/cli/line.h"

#include "engine/base/printable.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>

namespace velmora::cli {

Line::Line(std::FILE* out) : out_(out), terminal_(::isatty(::fileno(out)) == 1) {}

void Line::log(std::string_view step, std::int64_t done, std::int64_t total,
               std::string_view name) {
    const std::string shown = printable(name);
    std::fprintf(out_, "%.*s %lld %lld %s\n", static_cast<int>(step.size()), step.data(),
                 static_cast<long long>(done), static_cast<long long>(total), shown.c_str());
    // A stream to a file or pipe is usually fully buffered, so without the flush lines would
    // arrive late.
    std::fflush(out_);
}

void Line::draw(const char* format, ...) {
    // \r returns to the line's start, \033[K clears what a longer earlier line left.
    std::fputc('\r', out_);
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(out_, format, arguments);
    va_end(arguments);
    std::fputs("\033[K", out_);
    std::fflush(out_);
    drawn_ = true;
}

void Line::end() {
    if (drawn_)
        std::fputc('\n', out_);
    drawn_ = false;
}

namespace {

constexpr std::size_t nameColumns = 24;

} // namespace

std::size_t Line::columns(std::string_view text) {
    return characters(text);
}

std::string Line::shortName(std::string_view name) {
    const std::string shown = printable(name);
    const std::size_t length = columns(shown);
    if (length <= nameColumns)
        return shown;
    const std::size_t tail = nameColumns / 2;
    // The "…" takes one of the 24 columns: a 30-character name keeps characters 0 to 10 and 18 to
    // 29.
    const std::size_t head = nameColumns - 1 - tail;
    return shown.substr(0, characterOffset(shown, head)) + "…" +
           shown.substr(characterOffset(shown, length - tail));
}

} // namespace velmora::cli
