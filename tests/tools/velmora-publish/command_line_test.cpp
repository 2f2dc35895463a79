/*
 * Runs velmora-publish with right and wrong command lines and checks the exit status and both
 * output streams. Help and version requests must give status 0 with their text on stdout, and
 * wrong use must give status 2 with a message on stderr. One table drives it, covering the program
 * itself and its subcommands.
 */
#include "tests/tools/velmora-publish/publish.h"

#include "tests/support/files.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

TEST(PublishCommandLine, answersHelpVersionAndRefusesWrongUse) {
    const TempDir dir;
    // A path where no file exists. The rows that name it must fail on their arguments, before the
    // key would matter.
    const std::string key = (dir / "key.pem").string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out; // what stdout must contain; empty: stdout must be empty
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "Usage: velmora-publish keygen"},
        {{"--version"}, 0, "1.0"},
        {{"keygen", "--help"}, 0, "Usage: velmora-publish keygen KEYFILE"},
        {{"pubkey", "--help"}, 0, "Usage: velmora-publish pubkey KEYFILE"},
        {{"build", "--help"}, 0, "Usage: velmora-publish build"},
        {{"verify", "--help"}, 0, "Usage: velmora-publish verify"},
        {{"prune", "--help"}, 0, "Usage: velmora-publish prune"},
        {{"prune", "channel"}, 2, ""},
        {{"prune", "--keep", "two", "channel"}, 2, ""},
        {{"verify", "channel"}, 2, ""},
        {{"verify", "--key", key}, 2, ""},
        {{}, 2, ""},
        {{"publish"}, 2, ""},
        {{"keygen"}, 2, ""},
        {{"keygen", key, key}, 2, ""},
        {{"pubkey", "--force", key}, 2, ""},
        {{"build", "--key", key, "app", "channel"}, 2, ""},
        {{"build", "--build", "1", "app", "channel"}, 2, ""},
        {{"build", "--key", key, "--build", "1", "app"}, 2, ""},
        {{"build", "--key", key, "--build", "1", "--build", "2", "app", "channel"}, 2, ""},
        {{"build", "--key", key, "--build"}, 2, ""},
        {{"build", "--key", key, "--build=1", "--colour", "app", "channel"}, 2, ""},
        {{"push", "--help"}, 0, "Usage: velmora-publish push"},
        {{"push", "channel", "s3://bucket/macos"}, 2, ""},
        {{"push", "--key", key, "channel"}, 2, ""},
        {{"push", "--key", key, "channel", "bucket/macos"}, 2, ""},
        {{"push", "--key", key, "channel", "s3://bucket/mac os"}, 2, ""},
        {{"push", "--key", key, "--endpoint", "ftp://store.example", "channel", "s3://b/macos"},
         2,
         ""},
        // A store on this machine speaks http://, which players may not: --public is needed.
        {{"push", "--key", key, "--endpoint", "http://127.0.0.1:9", "channel", "s3://b/macos"},
         2,
         ""},
        {{"push", "--key", key, "--public", "http://cdn.example/macos/", "channel", "s3://b/m"},
         2,
         ""},
    };
    for (const Case& c : cases) {
        // Rows have no name, so the joined arguments label a failure. The row without arguments
        // gives an empty label.
        std::string line;
        for (const std::string& arg : c.args)
            line += arg + " ";
        SCOPED_TRACE(line);
        const Ran result = publish(c.args);
        EXPECT_EQ(c.status, result.status) << result.errText;
        if (c.out.empty())
            EXPECT_EQ("", result.out);
        else
            EXPECT_NE(std::string::npos, result.out.find(c.out)) << result.out;
        if (c.status != 0) {
            // The prefix shows that the program itself reported the error.
            EXPECT_TRUE(result.errText.starts_with("velmora-publish: ")) << result.errText;
        }
    }
    // Several rows pass this path, two of them to keygen or pubkey with wrong arguments. None may
    // have created the file.
    EXPECT_FALSE(fs::exists(key));
}

} // namespace
} // namespace velmora::test
