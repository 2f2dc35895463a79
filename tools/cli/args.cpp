/*
 * Sorts a command line into positional arguments and options, handing each option to the callback
 * of its table row. The callbacks run during the single left-to-right pass, so those of earlier
 * options have already run when a later argument throws Usage. The positionals returned are views
 * into the caller's text, which must outlive them.
 */
#include "tools/cli/args.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <utility>

namespace velmora::cli {

// The callback keeps a reference to given, so that variable must outlive the Option.
Option flag(std::string_view name, bool& given, std::string_view alias) {
    return {name, alias, false, [&given](std::string_view) { given = true; }};
}

Option value(std::string_view name, std::function<void(std::string_view)> take,
             std::string_view alias) {
    return {name, alias, true, std::move(take)};
}

Option values(std::string_view name, std::size_t most, std::function<void(std::string_view)> take) {
    return {name, {}, true, std::move(take), most};
}

std::vector<std::string_view> parse(std::span<const std::string_view> arguments,
                                    const std::vector<Option>& options) {
    std::vector<std::string_view> positional;
    // Uses per row of options, by the same index, so a name and its alias share one count.
    std::vector<std::size_t> given(options.size(), 0);
    bool ended = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        // A negative number such as "-5" counts as an option here unless it follows "--".
        if (ended || argument == "-" || !argument.starts_with("-")) {
            positional.push_back(argument);
            continue;
        }
        if (argument == "--") {
            ended = true;
            continue;
        }
        std::optional<std::string_view> attached; // the VALUE of "--name=VALUE"
        // Only the first "=" splits: "--a=b=c" gives "b=c", and "--a=" gives an empty value, not a
        // missing one.
        if (const std::size_t equals = argument.find('=');
            argument.starts_with("--") && equals != std::string_view::npos) {
            attached = argument.substr(equals + 1);
            argument = argument.substr(0, equals);
        }
        const auto row = std::find_if(options.begin(), options.end(), [&](const Option& option) {
            return argument == option.name || argument == option.alias;
        });
        if (row == options.end())
            throw Usage("unknown option '" + std::string(argument) + "'");
        const std::string name(row->name);
        std::size_t& seen = given[static_cast<std::size_t>(row - options.begin())];
        if (seen == row->most)
            throw Usage(row->most == 1
                            ? name + " given twice"
                            : name + " given more than " + std::to_string(row->most) + " times");
        ++seen;
        if (!row->takesValue) {
            if (attached)
                throw Usage(name + " takes no value");
            row->take({});
            continue;
        }
        if (!attached && i + 1 == arguments.size())
            throw Usage(name + " needs a value");
        // The next argument is taken whatever it looks like, even "--", and ++i keeps the loop
        // from reading it again.
        const std::string_view value = attached ? *attached : arguments[++i];
        try {
            row->take(value);
        } catch (const Usage& need) {
            // The callback's message continues the option's name: wholeNumber refusing 0 for 1 to
            // 8 gives "--n needs a whole number from 1 to 8, not '0'".
            throw Usage(name + " " + need.what() + ", not '" + std::string(value) + "'");
        }
    }
    return positional;
}

std::int64_t wholeNumber(std::string_view text, std::int64_t min, std::int64_t max) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text such as "12x"; from_chars itself reports overflow and
    // refuses a leading space or "+".
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < min ||
        value > max) {
        const bool limited = min != std::numeric_limits<std::int64_t>::min() ||
                             max != std::numeric_limits<std::int64_t>::max();
        throw Usage(limited ? "needs a whole number from " + std::to_string(min) + " to " +
                                  std::to_string(max)
                            : std::string("needs a whole number"));
    }
    return value;
}

} // namespace velmora::cli
