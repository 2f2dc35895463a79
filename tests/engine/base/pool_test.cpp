#include "engine/base/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// What job i gives: its number.
struct Number {
    std::size_t i;
    friend bool operator==(const Number&, const Number&) = default;
};

// A sequence of count jobs, job i giving i after a short while, each counted while it runs; the
// job numbered failing throws instead.
struct Jobs {
    std::size_t count;
    std::optional<std::size_t> failing;
    std::atomic<int> running = 0;
    std::atomic<int> most = 0;
    std::atomic<std::size_t> started = 0;
    std::size_t given = 0;

    Lookahead<Number>::Generator generator() {
        return [this]() -> std::optional<Lookahead<Number>::Job> {
            if (given == count)
                return std::nullopt;
            const std::size_t i = given++;
            return [this, i] {
                ++started;
                const int now = ++running;
                for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);)
                    ;
                std::this_thread::sleep_for(2ms);
                --running;
                if (failing && i == *failing)
                    throw std::runtime_error("job " + std::to_string(i));
                return Number{i};
            };
        };
    }
};

// The results come in the sequence's order whatever order the pool finishes them in, with no more
// than ahead of them under way beyond the one the taker waits for; a job's error comes in its
// turn, after the results before it.
TEST(Lookahead, handsOutResultsInOrderWithAtMostAheadUnderWay) {
    struct Case {
        const char* name;
        std::size_t ahead;
        std::optional<std::size_t> failing;
    };
    const Case cases[] = {
        {"one ahead", 1, std::nullopt},
        {"four ahead", 4, std::nullopt},
        {"the fifth fails", 4, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pool pool(8);
        Jobs jobs{20, c.failing};
        Lookahead<Number> ahead(pool, c.ahead, jobs.generator());
        std::vector<std::size_t> taken;
        bool failed = false;
        try {
            while (const std::optional<Number> result = ahead.next())
                taken.push_back(result->i);
        } catch (const std::runtime_error& error) {
            failed = true;
            EXPECT_STREQ(error.what(), "job 5");
        }
        EXPECT_EQ(failed, c.failing.has_value());
        const std::size_t until = c.failing.value_or(20);
        ASSERT_EQ(taken.size(), until);
        for (std::size_t i = 0; i < until; ++i)
            EXPECT_EQ(taken[i], i);
        // ahead of the one the taker waits for, and that one.
        EXPECT_LE(jobs.most.load(), static_cast<int>(c.ahead) + 1);
    }
}

// Driven by a thread of its own: each result by its place, from any order of asking; nothing
// past the end; a job's error for every place from its own on, while the places before it keep
// their results; and when abandoned early, the jobs not begun never run.
TEST(BackgroundLookahead, givesEachResultByItsPlaceAndEndsAtAnError) {
    {
        SCOPED_TRACE("to the end");
        Pool pool(4);
        Jobs jobs{12, std::nullopt};
        BackgroundLookahead<Number> ahead(pool, 3, jobs.generator());
        EXPECT_EQ(ahead.at(7), Number{7});
        EXPECT_EQ(ahead.at(2), Number{2});
        EXPECT_EQ(ahead.at(12), std::nullopt);
        EXPECT_TRUE(ahead.complete());
        EXPECT_EQ(ahead.all().size(), 12U);
    }
    {
        SCOPED_TRACE("an error");
        Pool pool(4);
        Jobs jobs{12, 6};
        BackgroundLookahead<Number> ahead(pool, 3, jobs.generator());
        EXPECT_EQ(ahead.at(5), Number{5});
        EXPECT_THROW((void)ahead.at(6), std::runtime_error);
        EXPECT_THROW((void)ahead.at(9), std::runtime_error);
        EXPECT_THROW((void)ahead.all(), std::runtime_error);
        EXPECT_EQ(ahead.at(1), Number{1});
    }
    {
        SCOPED_TRACE("abandoned");
        Jobs jobs{1000, std::nullopt};
        std::size_t started = 0;
        {
            Pool pool(1);
            {
                BackgroundLookahead<Number> ahead(pool, 2, jobs.generator());
                EXPECT_EQ(ahead.at(0), Number{0});
            }
            started = jobs.started;
        } // the pool drops what it has not begun
        // At most the two it had handed the pool began after it was gone.
        EXPECT_LE(jobs.started.load(), started + 2);
        EXPECT_LT(jobs.started.load(), 1000U);
    }
}

} // namespace
} // namespace velmora
