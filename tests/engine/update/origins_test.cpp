#include "engine/update/internal/origins.h"

#include "engine/base/pool.h"
#include "engine/format/crypto.h"
#include "engine/format/manifest.h"
#include "engine/format/names.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/game.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Kind = Origin::Kind;

} // namespace

// Readable failures.
void PrintTo(const Origin& origin, std::ostream* out) {
    constexpr const char* kinds[] = {"inPlace", "installed", "previous", "earlier", "fetched"};
    *out << kinds[static_cast<int>(origin.kind)] << " " << origin.file << ":" << origin.chunk;
}

namespace {

// The content of a one-chunk file: each name its own bytes.
std::string content(const std::string& name) {
    return test::pattern(4096, static_cast<unsigned>(std::hash<std::string>{}(name) % 1000));
}

// A tree of a build: its files (path, content) written into a bundle folder, and its manifest.
struct Build {
    std::vector<test::File> files;

    [[nodiscard]] Manifest manifest(const test::Signer& signer) const {
        return Manifest::parse(signer.sign(test::body(1, test::entries(files)).dump()),
                               PublicKey(signer.publicKey()));
    }
};

std::string resource(const std::string& name) {
    return "Contents/Resources/" + name;
}

// The order in which a chunk's origin is chosen, one row for each origin and for the ties
// between them: in place in the slot, the same place of the installed build, another place of
// it, an earlier place of this build, what the slot set aside of another build, the channel. A
// copy whose bytes are not what its manifest says is no origin. Each row is a build of one-chunk
// files, x.dat the one that matters (its place in the manifest after the game's two files).
TEST(Origins, takesEachChunkFromTheFirstPlaceThatHoldsItInTheirOrder) {
    const std::string x = content("x");
    struct Case {
        const char* name;
        std::vector<test::File> build;     // beside the game's two files
        std::vector<test::File> slot;      // written into the slot's bundle
        std::vector<test::File> installed; // the installed tree (written as its manifest says)
        std::vector<test::File> previous;  // what the slot set aside of another build
        std::vector<test::File> damaged;   // written over the installed tree's files afterwards
        std::vector<Origin> expected;      // of the build's files after the game's two
    };
    const std::uint32_t after = 2; // the game's two files come first in every tree
    const Case cases[] = {
        {"in place in the slot, before the installed build",
         {{resource("x.dat"), x}},
         {{resource("x.dat"), x}},
         {{resource("x.dat"), x}},
         {},
         {},
         {{Kind::inPlace, 0, 0}}},
        {"the same place of the installed build, before another place of it",
         {{resource("x.dat"), x}},
         {},
         {{resource("w.dat"), x}, {resource("x.dat"), x}},
         {},
         {},
         {{Kind::installed, after + 1, 0}}},
        {"another place of the installed build",
         {{resource("x.dat"), x}},
         {},
         {{resource("w.dat"), x}},
         {},
         {},
         {{Kind::installed, after, 0}}},
        {"another place of the installed build, before an earlier place of this one",
         {{resource("x.dat"), x}, {resource("y.dat"), x}},
         {},
         {{resource("w.dat"), x}},
         {},
         {},
         {{Kind::installed, after, 0}, {Kind::installed, after, 0}}},
        {"an earlier place of this build, fetched once",
         {{resource("x.dat"), x}, {resource("y.dat"), x}},
         {},
         {},
         {},
         {},
         {{Kind::fetched, 0, 0}, {Kind::earlier, after, 0}}},
        {"the installed build, before what was set aside",
         {{resource("x.dat"), x}},
         {},
         {{resource("w.dat"), x}},
         {{resource("x.dat"), x}},
         {},
         {{Kind::installed, after, 0}}},
        {"what the slot set aside of another build",
         {{resource("x.dat"), x}},
         {},
         {},
         {{resource("v.dat"), x}},
         {},
         {{Kind::previous, after, 0}}},
        {"the channel, when no one has it",
         {{resource("x.dat"), x}},
         {{resource("x.dat"), content("other")}},
         {{resource("x.dat"), content("other")}},
         {},
         {},
         {{Kind::fetched, 0, 0}}},
        {"a damaged copy is no origin: the next one is",
         {{resource("x.dat"), x}},
         {},
         {{resource("w.dat"), x}, {resource("x.dat"), x}},
         {{resource("v.dat"), x}},
         {{resource("w.dat"), content("damaged")}, {resource("x.dat"), content("damaged")}},
         {{Kind::previous, after, 0}}},
    };
    const test::Signer signer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir dir;
        const Manifest build = Build{test::game(c.build)}.manifest(signer);
        std::optional<Manifest> installed;
        std::optional<Manifest> previous;
        if (!c.installed.empty()) {
            installed = Build{test::game(c.installed)}.manifest(signer);
            test::write(dir / "installed", test::game(c.installed));
            test::write(dir / "installed", c.damaged);
        }
        if (!c.previous.empty()) {
            previous = Build{test::game(c.previous)}.manifest(signer);
            test::write(dir / "previous", test::game(c.previous));
        }
        fs::create_directories(dir / "slot");
        test::write(dir / "slot", c.slot);

        Pool pool(2);
        const fs::path slot = dir / "slot"; // Origins keeps a reference to it
        Origins origins(pool, slot, build,
                        Tree{dir / "installed", installed ? &*installed : nullptr},
                        Tree{dir / "previous", previous ? &*previous : nullptr}, {});
        const std::vector<Origin>& all = origins.all();
        ASSERT_EQ(all.size(), build.files.size());
        const std::vector<Origin> mine(all.begin() + after, all.end());
        EXPECT_EQ(mine, c.expected);
    }
}

// The objects a window is told of: each chunk whose origin is the channel from a chunk on, its
// frame where the manifest lists one, with the bytes of the build before it from there.
TEST(Origins, theObjectsToFetchAreTheChannelsChunksFromAPlaceOn) {
    const test::Signer signer;
    const Manifest build = Build{test::game({{resource("x.dat"), content("x")},
                                             {resource("y.dat"), content("y")},
                                             {resource("z.dat"), content("z")}})}
                               .manifest(signer);
    std::vector<Origin> origins(build.files.size(), Origin{Kind::inPlace, 0, 0});
    origins[2] = {Kind::fetched, 0, 0};
    origins[4] = {Kind::fetched, 0, 0};
    const auto [objects, places] = toFetch(build, origins, 1);
    ASSERT_EQ(objects.size(), 2U);
    EXPECT_EQ(objects[0].name, objectName(build.files[2].chunks[0]));
    EXPECT_EQ(objects[0].size, build.files[2].size);
    EXPECT_EQ(objects[0].at, build.files[1].size);
    EXPECT_EQ(objects[1].at, build.files[1].size + build.files[2].size + build.files[3].size);
    ASSERT_EQ(places.size(), 2U);
    EXPECT_EQ(places[0].file, 2U);
    EXPECT_EQ(places[1].file, 4U);
    EXPECT_TRUE(toFetch(build, origins, 5).first.empty());
}

} // namespace
} // namespace velmora
