/*
 * Gives each text in one table to both the connection parser and the rate parser, so a text that
 * one accepts must also be refused by the other.
 */
#include "engine/update/settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {
namespace {

TEST(TransferSettings, readsWhatAPlayerWrites) {
    struct Case {
        std::string_view text;
        // Empty where the parser must refuse the text.
        std::optional<int> connections;
        std::optional<std::int64_t> rate;
    };
    // The accepted ranges do not overlap: 16 is the highest count and 1024 the lowest rate. The
    // suffixes k, M and G shift by 10, 20 and 30 bits, so 500k gives 512000, and 1024G is the
    // highest rate.
    const Case cases[] = {
        {"1", 1, std::nullopt},
        {"16", 16, std::nullopt},
        {"1024", std::nullopt, 1024},
        {"5M", std::nullopt, 5 << 20},
        {"500k", std::nullopt, 500 << 10},
        {"2G", std::nullopt, std::int64_t{2} << 30},
        {"1024G", std::nullopt, std::int64_t{1} << 40},
        {"0", std::nullopt, std::nullopt},
        {"17", std::nullopt, std::nullopt},
        {"1023", std::nullopt, std::nullopt},
        {"1025G", std::nullopt, std::nullopt},
        {"-5M", std::nullopt, std::nullopt},
        {"5X", std::nullopt, std::nullopt},
        {"5MB", std::nullopt, std::nullopt},
        {"M", std::nullopt, std::nullopt},
        {" 8", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"99999999999999999999", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseConnections(c.text), c.connections);
        EXPECT_EQ(parseRate(c.text), c.rate);
    }
}

} // namespace
} // namespace velmora
