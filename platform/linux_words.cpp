/*
 * Supplies the Linux wording for the status texts and footer; the pairs view string literals, so
 * they stay valid throughout the run.
 */
#include "platform/words.h"

#include <sys/utsname.h>

namespace velmora::words {

Pair machine() {
    return {"your computer", "комп’ютері"};
}

Pair launcher() {
    return {"the latest launcher", "новий лаунчер"};
}

std::string footer() {
    struct utsname system {};
    if (::uname(&system) != 0 || system.machine[0] == '\0')
        return "Linux";
    return std::string("Linux    ·    ") + system.machine;
}

} // namespace velmora::words
