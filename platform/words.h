#pragma once

#include <string>
#include <string_view>

namespace velmora::words {

// A text in both languages, English first, chosen as every text is by the language switch.
struct Pair {
    std::string_view english;
    std::string_view ukrainian;
};

// The platform's own words in the status texts and in the window's footer: what a player calls
// the machine, and the launcher to download for it. These are the Linux layer's; a macOS layer
// says "your Mac" and "the latest Mac launcher". Any thread.

// Where space is freed, as the texts put it: "Free up space on " + machine + " and try again.",
// "Звільніть місце на " + machine + " і повторіть спробу.". Linux: "your computer", "комп’ютері".
[[nodiscard]] Pair machine();

// The launcher to download: "Download " + launcher + " from SITE.", "Завантажте " + launcher +
// " із SITE.". Linux: "the latest launcher", "новий лаунчер".
[[nodiscard]] Pair launcher();

// The footer's left text, the same in both languages: "Linux", four spaces, a middle dot, four
// spaces and the machine's architecture as the kernel names it (uname: "x86_64", "aarch64");
// "Linux" alone when the kernel does not say.
[[nodiscard]] std::string footer();

} // namespace velmora::words
