#include "engine/store/writer.h"

#include "engine/base/bytes.h"
#include "engine/errors/cancelled.h"
#include "engine/errors/failure.h"
#include "engine/format/digest.h"
#include "engine/store/folder.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(Writer, aFailedWriteStopsTheJobsAfterItAndIsThrown) {
    test::TempDir dir;
    test::write(dir / "readonly", "x");
    test::write(dir / "later", "");
    auto readonly = std::make_shared<Target>();
    readonly->out = test::openRead(dir / "readonly"); // writes to it fail with EBADF
    readonly->path = dir / "readonly";
    auto later = std::make_shared<Target>();
    later->out = test::openWrite(dir / "later");
    later->path = dir / "later";

    Writer writer(2 * chunkSize, dir.path());
    writer.write(readonly, 0, Bytes(10, std::byte{1}));
    try {
        writer.write(later, 0, Bytes(10, std::byte{2}));
        (void)writer.finish();
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EBADF);
        EXPECT_NE(std::string(error.what()).find("readonly"), std::string::npos);
    }
    EXPECT_EQ(test::slurp(dir / "later"), "");
}

TEST(Writer, finishesWhatItWasGivenBeforeItGoes) {
    // A run that stops (an error of its own, a cancellation) has already reported the chunks it
    // handed over: they must reach their files, so the next run finds them in place.
    test::TempDir dir;
    auto target = std::make_shared<Target>();
    target->out = test::openWrite(dir / "file");
    target->path = dir / "file";
    {
        Writer writer(2 * chunkSize, dir.path());
        writer.write(target, 0, Bytes(100, std::byte{'a'}));
        writer.write(target, 100, Bytes(100, std::byte{'b'}));
        writer.close(target, 150, true);
    }
    EXPECT_EQ(test::slurp(dir / "file"), std::string(100, 'a') + std::string(50, 'b'));
    EXPECT_EQ(fs::status(dir / "file").permissions() & fs::perms::all,
              static_cast<fs::perms>(0755));
}

TEST(Flushes, throwsTheFirstFailureAndEndsAtAStop) {
    // The flushes run while the slot is validated: whatever fails among them must still reach
    // the one who waits, or "active" could name a slot that is not on the disk.
    test::TempDir dir;
    test::write(dir / "slot/kept", "x");
    fs::create_directory_symlink(dir / "slot", dir / "slot/link");
    const auto flushes = [&](std::vector<std::string> files, std::vector<std::string> folders,
                             std::stop_token stop = {}) {
        return std::make_unique<Flushes>(Folder(dir / "slot"), std::move(files), std::move(folders),
                                         dir.path(), std::move(stop));
    };
    try {
        flushes({"kept", "gone", "kept"}, {""})->wait();
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
        EXPECT_NE(std::string(error.what()).find("gone"), std::string::npos);
    }
    EXPECT_THROW(flushes({"kept"}, {"no folder"})->wait(), std::system_error);
    // Opened again beneath the slot's folder, never through a link.
    EXPECT_EQ(test::failureOf([&] { flushes({"link/kept"}, {})->wait(); }), Failure::verification);
    EXPECT_EQ(test::failureOf([&] { flushes({"kept"}, {"link"})->wait(); }), Failure::verification);
    EXPECT_NO_THROW(flushes({"kept"}, {""})->wait());
    // Stopped: what was not flushed is not claimed to be.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(flushes({"kept"}, {""}, stop.get_token())->wait(), Cancelled);
}

} // namespace
} // namespace velmora
