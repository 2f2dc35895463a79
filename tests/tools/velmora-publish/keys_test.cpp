#include "tests/tools/velmora-publish/publish.h"

#include "engine/base/posix.h"
#include "engine/format/crypto.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

bool hasOpenssl() {
    return onPath("openssl").has_value();
}

bool base64Key(const std::string& line) {
    if (line.size() != 45 || line.back() != '\n')
        return false;
    const std::optional<Bytes> raw = fromBase64(line.substr(0, 44));
    return raw && raw->size() == PublicKey::size;
}

TEST(PublishKeys, keygenWritesAnOwnerOnlyKeyAndPrintsOnlyItsPublicLine) {
    const TempDir dir;
    const fs::path key = dir / "key.pem";
    // With no umask to help, the mode given at creation alone must keep the key private.
    const mode_t mask = ::umask(0);
    const Ran made = publish({"keygen", key.string()});
    ::umask(mask);
    ASSERT_EQ(0, made.status) << made.errText;
    EXPECT_EQ(0600, static_cast<int>(fs::status(key).permissions()));
    EXPECT_TRUE(base64Key(made.out)) << made.out;

    const std::string pem = slurp(key);
    ASSERT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << "not PEM PKCS#8";
    const std::string secret = pem.substr(28, pem.find('\n', 28) - 28);
    for (const std::string& printed : {made.out, made.errText}) {
        EXPECT_EQ(std::string::npos, printed.find("PRIVATE"));
        EXPECT_EQ(std::string::npos, printed.find(secret));
    }

    const Ran shown = publish({"pubkey", key.string()});
    ASSERT_EQ(0, shown.status) << shown.errText;
    EXPECT_EQ(made.out, shown.out);
}

TEST(PublishKeys, keygenNeverReplacesOrFollowsWhatStandsAtTheKeyFile) {
    const TempDir dir;
    write(dir / "existing", "precious");
    fs::create_symlink(dir / "target", dir / "dangling");
    for (const char* name : {"existing", "dangling"}) {
        SCOPED_TRACE(name);
        const Ran result = publish({"keygen", (dir / name).string()});
        EXPECT_EQ(1, result.status);
        EXPECT_TRUE(result.out.empty());
        EXPECT_TRUE(result.errText.starts_with("velmora-publish: ")) << result.errText;
    }
    EXPECT_EQ("precious", slurp(dir / "existing"));
    EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST(PublishKeys, pubkeyAgreesWithKeysMadeElsewhere) {
    const TempDir dir;
    const Signer signer;
    signer.save(dir / "signer.pem");
    const Ran ours = publish({"pubkey", (dir / "signer.pem").string()});
    ASSERT_EQ(0, ours.status) << ours.errText;
    EXPECT_EQ(signer.publicText() + "\n", ours.out);

    if (!hasOpenssl())
        GTEST_SKIP() << "openssl is not installed";
    const fs::path pem = dir / "openssl.pem", der = dir / "public.der";
    ASSERT_EQ(
        0, execute({"openssl", "genpkey", "-algorithm", "ed25519", "-out", pem.string()}).status);
    ASSERT_EQ(0, execute({"openssl", "pkey", "-in", pem.string(), "-pubout", "-outform", "DER",
                          "-out", der.string()})
                     .status);
    const Bytes encoded = load(der); // SubjectPublicKeyInfo: the raw key is its last 32 bytes
    ASSERT_GE(encoded.size(), PublicKey::size);
    const Ran theirs = publish({"pubkey", pem.string()});
    ASSERT_EQ(0, theirs.status) << theirs.errText;
    EXPECT_EQ(toBase64(std::span(encoded).last(PublicKey::size)) + "\n", theirs.out);
}

TEST(PublishKeys, pubkeyRefusesWhatIsNotAnUnencryptedEd25519Key) {
    const TempDir dir;
    write(dir / "text.pem", "-----BEGIN PRIVATE KEY-----\nnonsense\n-----END PRIVATE KEY-----\n");
    std::vector<std::string> files = {(dir / "missing.pem").string(), (dir / "text.pem").string()};
    if (hasOpenssl()) {
        ASSERT_EQ(0, execute({"openssl", "genpkey", "-algorithm", "x25519", "-out",
                              (dir / "x25519.pem").string()})
                         .status);
        // Encrypted: must fail rather than wait for a passphrase.
        ASSERT_EQ(0, execute({"openssl", "genpkey", "-algorithm", "ed25519", "-aes-256-cbc",
                              "-pass", "pass:secret", "-out", (dir / "locked.pem").string()})
                         .status);
        files.push_back((dir / "x25519.pem").string());
        files.push_back((dir / "locked.pem").string());
    }
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const Ran result = publish({"pubkey", file});
        EXPECT_EQ(1, result.status);
        EXPECT_TRUE(result.out.empty());
        EXPECT_TRUE(result.errText.starts_with("velmora-publish: ")) << result.errText;
    }
}

} // namespace
} // namespace velmora::test
