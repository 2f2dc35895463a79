#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace velmora::cli {

// The progress line of a tool on a stream, in the stream's form: on a terminal one line redrawn
// in place, whatever fields the tool shows in it; otherwise, for a log or a script, lines of
// their own, "STEP DONE TOTAL NAME". Names are printable() in both forms, so that a name from a
// manifest or a bundle can neither forge a line nor reach the terminal as a command. When to
// write is the tool's own choice. Not thread-safe: one writer at a time.
class Line {
  public:
    // Borrows out, which must outlive the Line; the form is chosen once, here.
    explicit Line(std::FILE* out);
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // Whether out is a terminal, so that the line is drawn rather than logged.
    [[nodiscard]] bool terminal() const { return terminal_; }

    // Writes "STEP DONE TOTAL NAME" and a line feed, done and total in bytes, and flushes.
    void log(std::string_view step, std::int64_t done, std::int64_t total, std::string_view name);

    // Draws the line anew as printf would write format and its arguments, and flushes. The
    // text must be one line; names in it should be shortName()s.
    [[gnu::format(printf, 2, 3)]] void draw(const char* format, ...);

    // Ends a drawn line with a line feed, so that what follows starts on a line of its own;
    // nothing when nothing was drawn since the last end.
    void end();

    // Whether a line was drawn since the last end().
    [[nodiscard]] bool drawn() const { return drawn_; }

    // name as a drawn line shows it: printable, and 24 characters at most, so that the line
    // fits an 80-column terminal and \r can redraw it; a longer one keeps its first 11 and its
    // last 12 characters with "…" between, never a character cut in two.
    [[nodiscard]] static std::string shortName(std::string_view name);

    // The number of characters of UTF-8 text, as a terminal's columns count them for the
    // printable text of a line (every character one column).
    [[nodiscard]] static std::size_t columns(std::string_view text);

  private:
    std::FILE* out_;
    bool terminal_;
    bool drawn_ = false;
};

} // namespace velmora::cli
