#include "engine/net/channel.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {
namespace {

// One rule for every program: the base is the URL as libcurl reports what it fetched, so that
// base + a file's name is the address a download compares its answer's with.
TEST(Channel, takesEverySpellingOfAUrlForTheChannelItNames) {
    struct Case {
        std::string_view url;
        std::string_view base;
    };
    const Case cases[] = {
        {"https://h/macos/", "https://h/macos/"},
        {"https://h/macos", "https://h/macos/"},
        {"https://h/x/../macos/", "https://h/macos/"},
        {"https://h/macos/./", "https://h/macos/"},
        {"https://h/macos/.", "https://h/macos/"},
        {"https://h:8443/macos/objects/..", "https://h:8443/macos/"},
        {"https://h/x/y/../../macos", "https://h/macos/"},
        {"https://h", "https://h/"},
        {"https://127.0.0.1:1/a/b/", "https://127.0.0.1:1/a/b/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const Channel channel = Channel::at(c.url);
        EXPECT_EQ(channel.base, c.base);
        // The same channel again from its own base.
        EXPECT_EQ(Channel::at(channel.base).base, c.base);
        EXPECT_FALSE(channel.ca);
        EXPECT_TRUE(channel.caText.empty());
    }
}

TEST(Channel, refusesAUrlThatNamesNoChannelSayingWhy) {
    struct Case {
        std::string_view url;
        std::string_view says;
    };
    const Case cases[] = {
        {"http://h/macos/", "must be an https:// URL"},
        {"ftp://h/macos/", "must be an https:// URL"},
        {"HTTPS://h/macos/", "must be an https:// URL"},
        {"https://", "must be an https:// URL"},
        {"", "must be an https:// URL"},
        {"https://h/macos/?build=2", "must have no query or fragment"},
        {"https://h/macos?build=2", "must have no query or fragment"},
        {"https://h/macos/#current", "must have no query or fragment"},
        {"https://h:port/macos/", "is not a URL"},
        {"https://h h/macos/", "is not a URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        try {
            (void)Channel::at(c.url);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& refused) {
            const std::string_view what = refused.what();
            EXPECT_TRUE(what.starts_with(c.says)) << what;
            // The URL as it was given, for the program's own message.
            EXPECT_NE(what.find("'" + std::string(c.url) + "'"), std::string_view::npos) << what;
        }
    }
}

// The build's setting: one host stays one channel, several are taken in their order, each with
// the trust given; a list that names no host in some place is refused whole.
TEST(Channel, readsTheHostsOfTheBuildSettingInTheirOrder) {
    struct Case {
        std::string_view setting;
        std::vector<std::string_view> bases; // empty: refused
    };
    const Case cases[] = {
        {"updates.example", {"https://updates.example/macos/"}},
        {"127.0.0.1:8443", {"https://127.0.0.1:8443/macos/"}},
        {"origin.example,cdn.example:444",
         {"https://origin.example/macos/", "https://cdn.example:444/macos/"}},
        {" a , b ,c", {"https://a/macos/", "https://b/macos/", "https://c/macos/"}},
        {"a,b,c,d,e,f,g,h",
         {"https://a/macos/", "https://b/macos/", "https://c/macos/", "https://d/macos/",
          "https://e/macos/", "https://f/macos/", "https://g/macos/", "https://h/macos/"}},
        {"a,b,c,d,e,f,g,h,i", {}},
        {"", {}},
        {"a,,b", {}},
        {"a,", {}},
        {"a, ", {}},
        {"h:port", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        if (c.bases.empty()) {
            EXPECT_THROW((void)hostsOf(c.setting, ""), std::invalid_argument);
            continue;
        }
        const std::vector<Channel> hosts = hostsOf(c.setting, "PEM");
        ASSERT_EQ(hosts.size(), c.bases.size());
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            EXPECT_EQ(hosts[i].base, c.bases[i]);
            EXPECT_EQ(hosts[i].caText, "PEM");
        }
    }
}

} // namespace
} // namespace velmora
