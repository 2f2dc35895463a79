#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

// The command line of every tool: its options, read from a table, its positional arguments, and
// the whole numbers its options carry.
namespace velmora::cli {

// Wrong use of the command line; every tool exits with status 2 for it.
class Usage : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One row of a tool's table of options.
struct Option {
    std::string_view name;  // "--key"
    std::string_view alias; // a short name such as "-q"; empty for none
    bool takesValue = false;
    // Called when the option is given: with its value, or with "" for a flag. To refuse the
    // value it throws Usage saying what the option needs ("needs a whole number from 1 to 16"),
    // which parse() completes with the option's name and the value.
    std::function<void(std::string_view value)> take;
    // How many times it may be given: once, or for a list (each value taken in its order).
    std::size_t most = 1;
};

// A flag: sets given when it is on the command line.
[[nodiscard]] Option flag(std::string_view name, bool& given, std::string_view alias = {});
// An option that takes a value, as "--name VALUE" or "--name=VALUE" (an alias: "-n VALUE").
[[nodiscard]] Option value(std::string_view name, std::function<void(std::string_view)> take,
                           std::string_view alias = {});
// The same, given up to most times, take called with each value in its order.
[[nodiscard]] Option values(std::string_view name, std::size_t most,
                            std::function<void(std::string_view)> take);

// Reads arguments against options, calling each given option's take in the order given, and
// returns the positional arguments in their order: "-" and every argument that does not begin
// with "-", and every argument after "--", which ends the options. The value of an option is the
// argument after it even when that begins with "-". Throws Usage for an option not in options,
// one given more often than its most (twice, under either of its names, for most options),
// a value missing, a value given to a flag, and a
// value its take refuses. The views point into arguments.
[[nodiscard]] std::vector<std::string_view> parse(std::span<const std::string_view> arguments,
                                                  const std::vector<Option>& options);

// text as a whole number from min to max: decimal digits, a leading "-" for a negative one, and
// nothing else. Throws Usage saying what it needs, as an Option's take does: "needs a whole
// number", with the limits unless they are the type's own.
[[nodiscard]] std::int64_t wholeNumber(std::string_view text,
                                       std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                                       std::int64_t max = std::numeric_limits<std::int64_t>::max());

} // namespace velmora::cli
