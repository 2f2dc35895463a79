/*
 * Checks what Manifest::parse makes of a signed manifest: which bodies it accepts, and which of
 * two kinds of refusal it gives for the rest. Most tests start from the valid body(), change one
 * thing in it as JSON or as text, sign the result with the fixture's signer and parse it with the
 * matching public key. Since the signature is then good, the answer comes from the decoder or from
 * the manifest's rules. The test of the signed form breaks the signature or its layout instead.
 * Accepted manifests are also written back with manifestBody and compared with the JSON they came
 * from.
 */
#include "engine/errors/failure.h"
#include "engine/format/crypto.h"
#include "engine/format/manifest.h"
#include "engine/format/names.h"
#include "tests/support/fixtures.h"
#include "tests/support/game.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {
namespace {

using nlohmann::json;
using test::body;
using test::entry;

// What parse made of an input: a manifest, a Failure kind, or a decoding error.
struct Outcome {
    // One of the three members is set after a parse, because parse either returns a manifest or
    // throws. The tests can therefore tell a Failure, a refusal by the engine, from an error
    // raised by the JSON library.
    std::optional<Manifest> manifest;
    std::optional<Failure::Kind> failure;
    bool decodeError = false;
};

class ManifestTest : public ::testing::Test {
  protected:
    test::Signer signer;
    // Members are initialised in the order they are declared, so signer must stay above key: the
    // key is read from it here.
    PublicKey key{signer.publicKey()};

    // Turns the ways parse can end into a value, so that table tests can compare them. An
    // exception of another type is not caught and fails the test through GoogleTest.
    Outcome parse(std::span<const std::byte> bytes) const {
        Outcome outcome;
        try {
            outcome.manifest = Manifest::parse(bytes, key);
        } catch (const Failure& failure) {
            outcome.failure = failure.kind();
        } catch (const json::exception&) {
            // The base class of the library's exceptions, so this takes malformed text as well as
            // a value of the wrong type or a missing key.
            outcome.decodeError = true;
        }
        return outcome;
    }
    Outcome parseJson(const json& manifest) const {
        // Held in a named variable because the span passed on does not own the bytes it points to.
        const Bytes signedBytes = signer.sign(manifest.dump());
        return parse(std::span<const std::byte>(signedBytes));
    }
};

// The bytes that deflated holds, inflated with zlib.
std::string inflated(std::span<const std::byte> deflated) {
    // The braces zero the struct. zlib reads its allocator fields and its input pointer in
    // inflateInit, and null there means the default allocators and no input yet.
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        throw std::runtime_error("inflateInit failed");
    // zlib declares its input pointer without const, though inflate only reads through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(deflated.data()));
    stream.avail_in = static_cast<uInt>(deflated.size());
    std::string out;
    int status = Z_OK;
    // Z_OK means there was progress and the end is not reached, so the loop goes on. A stream cut
    // short runs out of input and yields Z_BUF_ERROR, which ends the loop instead of turning it
    // forever.
    while (status == Z_OK) {
        char piece[1 << 16];
        stream.next_out = reinterpret_cast<Bytef*>(piece);
        stream.avail_out = sizeof piece;
        status = inflate(&stream, Z_NO_FLUSH);
        // avail_out is the room left over, so the difference is what this round produced. An
        // output of 70,000 bytes comes as 65,536 and then 4,464.
        out.append(piece, sizeof piece - stream.avail_out);
    }
    // Called before the status is looked at, so that zlib's state is freed on the throwing path
    // too.
    inflateEnd(&stream);
    if (status != Z_STREAM_END)
        throw std::runtime_error("not a whole zlib stream");
    return out;
}

// Makes a file entry with as many chunk names as its size calls for, each a well-formed digest of
// 64 times 'a'. The names match no real content, which is enough here because parsing sees only
// the manifest.
json chunkless(std::string path, std::int64_t size, bool executable = false) {
    json chunks = json::array();
    // The division rounds up to whole chunks of 8,388,608 bytes: size 0 gives none, 1 and
    // 8,388,608 give one, 8,388,609 gives two. A size of -1 gives 8,388,606 / 8,388,608, which is
    // 0, so a negative size also gets an empty list.
    for (std::int64_t i = 0; i < (size + 8388607) / 8388608; ++i)
        chunks.push_back(std::string(64, 'a'));
    return {{"path", path}, {"size", size}, {"executable", executable}, {"chunks", chunks}};
}

// Appends after body()'s own two files, so the first extra file is files[2]. The tests below rely
// on that index.
json withFiles(std::initializer_list<json> extra) {
    json manifest = body();
    for (const json& file : extra)
        manifest["files"].push_back(file);
    return manifest;
}

TEST_F(ManifestTest, acceptsValidManifestAndKeepsItsFields) {
    json manifest = body(7);
    manifest["protocol"] = 3;
    // Keys the format does not know, here at the top level and next inside a file's entry, must
    // not make the manifest invalid.
    manifest["extra"] = "ignored";
    manifest["files"][0]["note"] = 1;
    const Outcome outcome = parseJson(manifest);
    ASSERT_TRUE(outcome.manifest);
    EXPECT_EQ(7, outcome.manifest->build);
    EXPECT_EQ(3, outcome.manifest->protocolVersion);
    EXPECT_EQ(Manifest::productName, outcome.manifest->product);
    ASSERT_EQ(2u, outcome.manifest->files.size());
    EXPECT_EQ(std::string(executablePath), outcome.manifest->files[1].path);
    EXPECT_TRUE(outcome.manifest->files[1].executable);
    // The total is the sum of the sizes of the files, here the two that body() lists.
    EXPECT_EQ(static_cast<std::int64_t>(test::infoPlist.size() + test::gameProgram.size()),
              outcome.manifest->total());
}

TEST_F(ManifestTest, decodesRepeatedAndUnknownKeysAsTheDocumentReads) {
    // A key given twice counts with its last value; unknown keys are skipped whole.
    std::string text = body(3).dump();
    // The text is edited by hand because a json object cannot hold a key twice. Position 1 is just
    // after the opening brace, so the wrongly typed build comes first and the valid one after it
    // wins.
    text.insert(1, R"("build": "not yet", "unknown": {"files": [1, {"build": null}]}, )");
    const Outcome outcome = parse(signer.sign(text));
    ASSERT_TRUE(outcome.manifest);
    EXPECT_EQ(3, outcome.manifest->build);

    std::string late = body(3).dump();
    // Inserted just before the closing brace, so here the fraction is the last value of build and
    // the one that counts. It is no integer, hence the decoding error.
    late.insert(late.size() - 1, R"(, "build": 2.5)");
    EXPECT_TRUE(parse(signer.sign(late)).decodeError);
}

TEST_F(ManifestTest, keepsTheFramesLengthsAndWritesThemBackOnlyWhereListed) {
    json manifest = withFiles({chunkless("Contents/a", 100)});
    // The braces make an array with one number: a file of 100 bytes has one chunk, and its frame
    // length of 60 is below the chunk's length.
    manifest["files"][2]["packed"] = {60};
    const Outcome outcome = parseJson(manifest);
    ASSERT_TRUE(outcome.manifest);
    EXPECT_EQ(outcome.manifest->files[2].frameLengths, std::vector<std::int64_t>{60});
    EXPECT_EQ(outcome.manifest->files[2].frameLength(0), 60);
    // A file that lists no frame lengths answers 0 for a chunk, the same value that stands for no
    // frame in a list.
    EXPECT_EQ(outcome.manifest->files[1].frameLength(0), 0);
    // The body is written back as it was signed: frames only for the file that lists them.
    EXPECT_EQ(manifestBody(*outcome.manifest), manifest);

    // A launcher that does not know the key reads it as any key of a file it does not know:
    // skipped whole, and the same files, chunk by chunk, with no frames.
    json unknown = manifest;
    // Renaming the key to one the parser does not know stands in for a reader that lacks the
    // feature, while the rest of the entry stays as it was.
    unknown["files"][2]["frames"] = unknown["files"][2]["packed"];
    unknown["files"][2].erase("packed");
    const Outcome older = parseJson(unknown);
    ASSERT_TRUE(older.manifest);
    ASSERT_EQ(older.manifest->files.size(), outcome.manifest->files.size());
    for (std::size_t f = 0; f < older.manifest->files.size(); ++f) {
        EXPECT_EQ(older.manifest->files[f].chunks, outcome.manifest->files[f].chunks);
        EXPECT_TRUE(older.manifest->files[f].frameLengths.empty());
    }
}

// A delta's JSON form: the chunk it yields, its reference's digests and its length.
json delta(std::int64_t chunk, std::vector<std::string> reference, std::int64_t length) {
    return {{"chunk", chunk}, {"reference", std::move(reference)}, {"length", length}};
}

TEST_F(ManifestTest, keepsTheDeltasAndAReaderWithoutThemInstallsTheSameFiles) {
    const std::string x(64, 'b');
    const std::string y(64, 'c');
    // Exactly three full chunks, so that chunk 0 can have two deltas, chunk 1 none and chunk 2
    // one.
    json manifest = withFiles({chunkless("Contents/a", 3 * 8'388'608)});
    manifest["files"][2]["deltas"] = {delta(0, {x}, 700), delta(0, {y, x}, 900), delta(2, {y}, 50)};
    // Keys inside a delta that the format does not know are skipped, as everywhere.
    manifest["files"][2]["deltas"][1]["note"] = {{"chunk", 5}};
    const Outcome outcome = parseJson(manifest);
    ASSERT_TRUE(outcome.manifest);
    const Manifest::File& file = outcome.manifest->files[2];
    // deltasOf picks the deltas of one chunk out of the file's list and keeps their listed order:
    // {x} first, then {y, x}.
    ASSERT_EQ(file.deltasOf(0).size(), 2u);
    EXPECT_EQ(file.deltasOf(0)[0].reference, std::vector<std::string>{x});
    EXPECT_EQ(file.deltasOf(0)[1].reference, (std::vector<std::string>{y, x}));
    EXPECT_EQ(file.deltasOf(0)[1].length, 900);
    EXPECT_TRUE(file.deltasOf(1).empty());
    ASSERT_EQ(file.deltasOf(2).size(), 1u);
    EXPECT_EQ(file.deltasOf(2)[0].length, 50);
    EXPECT_TRUE(outcome.manifest->files[1].deltas.empty());
    // An unknown key is skipped in parsing and so cannot come back. The expected body is the
    // signed one without the note.
    json written = manifest;
    written["files"][2]["deltas"][1].erase("note");
    EXPECT_EQ(manifestBody(*outcome.manifest), written);

    // A launcher without the key skips it as any key of a file it does not know.
    json unknown = written;
    unknown["files"][2]["changes"] = unknown["files"][2]["deltas"];
    unknown["files"][2].erase("deltas");
    const Outcome older = parseJson(unknown);
    ASSERT_TRUE(older.manifest);
    EXPECT_EQ(older.manifest->files[2].chunks, file.chunks);
    EXPECT_TRUE(older.manifest->files[2].deltas.empty());

    // Given twice, the key counts with its last value, a broken first one included.
    std::string twice = written.dump();
    // Puts a list with a badly typed chunk in front of the good one. The parse must still succeed
    // and keep the three deltas of the later list, so an error in a value that is replaced must
    // not stick.
    twice.insert(twice.find("\"deltas\""), R"("deltas": [{"chunk": "one"}], )");
    const Outcome repeated = parse(signer.sign(twice));
    ASSERT_TRUE(repeated.manifest);
    EXPECT_EQ(repeated.manifest->files[2].deltas.size(), 3u);
}

TEST_F(ManifestTest, acceptsPrettyPrintedBody) {
    // The indented body has line feeds of its own, which must not be confused with the one that
    // ends the signature.
    EXPECT_TRUE(parse(signer.sign(body().dump(2))).manifest);
}

// The body is one JSON object and nothing after it but whitespace; a NUL byte ends no JSON text.
TEST_F(ManifestTest, refusesAnythingAfterTheBodysObject) {
    struct Case {
        const char* name;
        std::string after;
        bool accepted;
    };
    // Built by count, because a "\0" literal taken as a C string would end at once and give an
    // empty string.
    const std::string nul(1, '\0');
    const Case cases[] = {
        {"nothing", "", true},
        {"whitespace", " \t\r\n\n", true},
        {"a NUL byte", nul, false},
        {"a NUL byte, then text", nul + "anything", false},
        {"a NUL byte, then another manifest", nul + body(9).dump(), false},
        {"whitespace, then a NUL byte", "\n" + nul, false},
        {"another object", "{}", false},
        {"a word", " velmora", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = parse(signer.sign(body(3).dump() + c.after));
        EXPECT_EQ(c.accepted, outcome.manifest.has_value());
        // The signature covers the added text too and is valid, so a refusal has to come from the
        // decoder and not from verification.
        EXPECT_EQ(!c.accepted, outcome.decodeError);
    }
    // A NUL before the object ends, or inside a string, keeps the lexer's own error.
    std::string inString = body(3).dump();
    inString.insert(inString.find(Manifest::productName), nul);
    const std::pair<std::string, std::string_view> lexers[] = {
        {nul + body(3).dump(), "unexpected end of input"},
        {inString, "control character U+0000 (NUL) must be escaped"},
    };
    for (const auto& [text, says] : lexers) {
        SCOPED_TRACE(says);
        // Calls Manifest::parse directly, since the fixture's parse keeps no message and the
        // message is what is checked here.
        try {
            (void)Manifest::parse(signer.sign(text), key);
            ADD_FAILURE() << "accepted";
        } catch (const json::parse_error& error) {
            EXPECT_NE(std::string_view(error.what()).find(says), std::string::npos) << error.what();
        }
    }
}

// JSONTestSuite's "n_" files, which every JSON parser must reject, each signed as a body: none
// decodes. Read where the suite is kept; the test skips where it is not.
TEST_F(ManifestTest, refusesEveryTextThatJsonParsersMustReject) {
    const std::filesystem::path suite =
        std::filesystem::path(VELMORA_TEST_VECTORS) / "jsontestsuite.json";
    if (!std::filesystem::exists(suite))
        GTEST_SKIP() << suite << " is not here";
    std::ifstream in(suite, std::ios::binary);
    const json vectors = json::parse(in);
    int refusals = 0;
    for (const auto& [name, file] : vectors.at("files").items()) {
        if (!name.starts_with("n_"))
            continue;
        SCOPED_TRACE(name);
        std::string content;
        // An entry holds its content in one of three ways: as plain text, as base64 of the raw
        // bytes, or as base64 of a zlib stream. A JSON string is Unicode text, so bytes that are
        // not valid UTF-8 could not be stored as text.
        if (file.contains("text")) {
            content = file.at("text").get<std::string>();
        } else {
            const std::optional<Bytes> raw =
                fromBase64(file.at(file.contains("zlib") ? "zlib" : "base64").get<std::string>());
            // Must stop the test here, as the next line dereferences the result.
            ASSERT_TRUE(raw);
            content = file.contains("zlib") ? inflated(*raw) : text(*raw);
        }
        const Outcome outcome = parse(signer.sign(content));
        EXPECT_TRUE(outcome.decodeError);
        ++refusals;
    }
    // Without this, a suite with no name starting with "n_" would pass with nothing checked.
    EXPECT_GT(refusals, 0);
}

TEST_F(ManifestTest, refusesBrokenSignedForm) {
    const std::string good = body().dump();
    const Bytes signedBytes = signer.sign(good);
    const std::string signature(reinterpret_cast<const char*>(signedBytes.data()), 88);
    const test::Signer other;
    Bytes tampered = signedBytes;
    // The body ends in '}', and flipping its lowest bit gives '|', so the text is no longer JSON
    // either. Expecting a verification failure, not a decoding error, pins the order: the
    // signature is checked before the body is decoded.
    tampered.back() = std::byte{'}' ^ 1};
    struct Case {
        const char* name;
        Bytes input;
    };
    const Case cases[] = {
        {"empty", {}},
        {"no line feed", Bytes(signedBytes.begin(), signedBytes.begin() + 88)},
        {"carriage return before the line feed",
         [&] {
             Bytes b = signer.sign(good);
             b.insert(b.begin() + 88, std::byte{'\r'});
             return b;
         }()},
        {"not base64",
         [&] {
             Bytes b = signer.sign(good);
             b[5] = std::byte{'*'};
             return b;
         }()},
        {"signature of 63 bytes",
         [&] {
             // 64 bytes make 88 base64 characters and 63 make 84, so this is clean base64 with a
             // line feed after it, wrong only in its length.
             const Bytes signature = signer.signature(bytes(good));
             const std::string all = toBase64(std::span(signature).first(63)) + "\n" + good;
             return Bytes(bytes(all).begin(), bytes(all).end());
         }()},
        {"another key", other.sign(good)},
        {"body changed", tampered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = parse(c.input);
        // Ends the test if no Failure came, because the line below dereferences it.
        ASSERT_TRUE(outcome.failure);
        EXPECT_EQ(Failure::verification, *outcome.failure);
    }
}

TEST_F(ManifestTest, checksSizeLimitBeforeAnythingElse) {
    // Padded with spaces inside the JSON object to the exact length wanted.
    const auto signedOfSize = [&](std::size_t size) {
        std::string text = body().dump();
        // 89 is the signature's 88 characters and its line feed. For a body of 500 bytes and a
        // size of 3,999,999 it inserts 3,999,410 spaces. The arithmetic is unsigned, so size must
        // not be below 89 plus the body's length.
        text.insert(1, size - 89 - text.size(), ' ');
        return signer.sign(text);
    };
    const Bytes largest = signedOfSize(3'999'999);
    ASSERT_EQ(3'999'999u, largest.size());
    EXPECT_TRUE(parse(largest).manifest);
    // The same valid manifest with one more space is refused, so 4,000,000 is the first length
    // over the limit and nothing but the length can be the cause.
    const Bytes tooLarge = signedOfSize(4'000'000);
    ASSERT_EQ(4'000'000u, tooLarge.size());
    EXPECT_EQ(Failure::verification, parse(tooLarge).failure.value());
}

TEST_F(ManifestTest, decodingErrorsAreTheDecodersOwn) {
    struct Case {
        const char* name;
        std::string body;
    };
    json noProtocol = body();
    noProtocol.erase("protocol");
    json fraction = body();
    fraction["build"] = 1.5;
    json textBuild = body();
    textBuild["build"] = "1";
    json tooLarge = body();
    // This is 2^63, one more than a signed 64-bit integer holds. JSON can carry it, so the refusal
    // must come when the value is read as a size.
    tooLarge["files"][0]["size"] = 9223372036854775808ull;
    json nullPath = body();
    nullPath["files"][0]["path"] = nullptr;
    json numericFlag = body();
    numericFlag["files"][1]["executable"] = 1;
    json filesObject = body();
    filesObject["files"] = json::object();
    json textFrames = body();
    textFrames["files"][1]["packed"] = json::array({"10"});
    json framesObject = body();
    framesObject["files"][1]["packed"] = json::object();
    const std::string x(64, 'b');
    const auto deltasWith = [](json deltas) {
        json manifest = body();
        manifest["files"][1]["deltas"] = std::move(deltas);
        return manifest.dump();
    };
    // Replaces one key of an otherwise valid delta, so that a case can fail for that key alone.
    const auto changed = [&x](const char* key, json value) {
        json one = delta(0, {x}, 10);
        one[key] = std::move(value);
        return one;
    };
    json noLength = delta(0, {x}, 10);
    noLength.erase("length");
    json noReference = delta(0, {x}, 10);
    noReference.erase("reference");
    const Case cases[] = {
        {"not JSON", "velmora"},
        {"missing protocol", noProtocol.dump()},
        {"fractional build", fraction.dump()},
        {"string build", textBuild.dump()},
        {"size beyond 64 bits", tooLarge.dump()},
        {"null path", nullPath.dump()},
        {"number for executable", numericFlag.dump()},
        {"files not an array", filesObject.dump()},
        {"a frame length as text", textFrames.dump()},
        {"frame lengths not an array", framesObject.dump()},
        {"deltas not an array", deltasWith(json::object())},
        {"a delta not an object", deltasWith({json::array({0, x, 10})})},
        {"a delta without its length", deltasWith({noLength})},
        {"a delta without its reference", deltasWith({noReference})},
        {"a delta's chunk as text", deltasWith({changed("chunk", "0")})},
        {"a delta's length beyond 64 bits",
         deltasWith({changed("length", 9223372036854775808ull)})},
        {"a reference not an array", deltasWith({changed("reference", x)})},
        {"a reference's chunk as a number", deltasWith({changed("reference", {1})})},
        {"a null in the deltas", deltasWith({nullptr})},
        {"array body", "[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = parse(signer.sign(c.body));
        EXPECT_TRUE(outcome.decodeError);
        // A body that cannot be decoded must leave as the JSON library's exception and not be
        // turned into a Failure.
        EXPECT_FALSE(outcome.failure);
    }
}

// Covers bodies that decode well and are then held to the format's rules. Limits are tested from
// both sides where it matters: the last accepted value and the first refused one.
TEST_F(ManifestTest, appliesEveryRule) {
    struct Case {
        const char* name;
        json manifest;
        std::optional<Failure::Kind> failure; // nothing: accepted
    };
    // Replaces one top-level key of a valid body, or adds it if absent.
    const auto with = [](const char* key, json value) {
        json manifest = body();
        manifest[key] = std::move(value);
        return manifest;
    };
    // The bytes of body()'s own files, the game's two.
    const auto gameSize =
        static_cast<std::int64_t>(test::infoPlist.size() + test::gameProgram.size());
    // Pairs a too high minimumLauncher with a file that may break a rule. With the path
    // "Contents/../x" the expected answer is obsolete, so that check comes before the checks on
    // paths: a newer format may have other rules for its files.
    const auto obsoleteWith = [](json file) {
        json manifest = body();
        manifest["minimumLauncher"] = 2;
        manifest["files"].push_back(std::move(file));
        return manifest;
    };
    // Here both checks would refuse, and verification is expected, so the product is compared
    // before minimumLauncher.
    json wrongProductObsolete = with("product", "velmora-windows");
    wrongProductObsolete["minimumLauncher"] = 2;
    // The launcher's path is matched with its exact case, whereas the Info.plist entry below may
    // be in lowercase.
    json lowercaseLauncher = body();
    lowercaseLauncher["files"][1]["path"] = "Contents/macos/velmora";
    json notExecutable = body();
    notExecutable["files"][1]["executable"] = false;
    json lowercasePlist = body();
    lowercasePlist["files"][0]["path"] = "Contents/info.plist";
    json noPlist = body();
    noPlist["files"][0]["path"] = "Contents/Resources/Info.plist";
    json manyFiles = body();
    // With body()'s two files this makes 20,000, the first count refused. Empty files list no
    // chunks, which keeps the body at about 1.5 MB, under the size limit, so that the count alone
    // decides.
    for (int i = 0; i < 19'998; ++i)
        manyFiles["files"].push_back(chunkless("Contents/Resources/" + std::to_string(i), 0));
    json mostFiles = manyFiles;
    // One entry fewer leaves 19,999, the largest count accepted.
    mostFiles["files"].erase(mostFiles["files"].size() - 1);
    json uppercaseChunk = withFiles({chunkless("Contents/a", 1)});
    uppercaseChunk["files"][2]["chunks"][0] = std::string(64, 'A');
    json shortChunk = withFiles({chunkless("Contents/a", 1)});
    shortChunk["files"][2]["chunks"][0] = std::string(63, 'a');
    json longChunk = withFiles({chunkless("Contents/a", 1)});
    longChunk["files"][2]["chunks"][0] = std::string(65, 'a');
    // A file of size 0 needs no chunks, so a single name is already one too many.
    json extraChunk = withFiles({chunkless("Contents/a", 0)});
    extraChunk["files"][2]["chunks"].push_back(std::string(64, 'a'));
    // Frames' lengths: one per chunk, 0 where none, each shorter than its chunk.
    const auto framesWith = [](json lengths) {
        // The file has a full chunk and a second one of 1000 bytes. A frame or delta for the
        // second may thus have at most 999 bytes, and 1000 is refused.
        json manifest = withFiles({chunkless("Contents/a", 8'388'608 + 1000)});
        manifest["files"][2]["packed"] = std::move(lengths);
        return manifest;
    };
    // Deltas: by chunk in ascending order, each shorter than its chunk, its reference 1 or 2
    // chunks named by their digests.
    const std::string x(64, 'b');
    const auto deltasWith = [](json deltas) {
        json manifest = withFiles({chunkless("Contents/a", 8'388'608 + 1000)});
        manifest["files"][2]["deltas"] = std::move(deltas);
        return manifest;
    };

    // Some cases need care in how they are built. The path with a NUL is given its length, 12, or
    // it would end at "Contents/a". The two accented names differ only in the case of their first
    // letter, É against é, so comparing ASCII letters alone would miss the duplicate. For the
    // total, gameSize is subtracted so that the sum of all files lands exactly on 9,000,000,000,
    // refused, or on one byte less, accepted.
    const Case cases[] = {
        {"build 0", with("build", 0), Failure::verification},
        {"protocol 0", with("protocol", 0), Failure::verification},
        {"another product", with("product", "velmora-macos"), Failure::verification},
        {"no files", with("files", json::array()), Failure::verification},
        {"19,999 files", mostFiles, std::nullopt},
        {"20,000 files", manyFiles, Failure::verification},
        {"minimumLauncher 0", with("minimumLauncher", 0), std::nullopt},
        {"minimumLauncher -5", with("minimumLauncher", -5), std::nullopt},
        {"minimumLauncher 2", with("minimumLauncher", 2), Failure::obsolete},
        {"obsolete and another product", wrongProductObsolete, Failure::verification},
        {"obsolete with a .. path", obsoleteWith(chunkless("Contents/../x", 0)), Failure::obsolete},
        {"path outside Contents", withFiles({chunkless("Resources/x", 0)}), Failure::verification},
        {"lowercase contents", withFiles({chunkless("contents/x", 0)}), Failure::verification},
        {"Contents/ alone", withFiles({chunkless("Contents/", 0)}), Failure::verification},
        {"double slash", withFiles({chunkless("Contents//x", 0)}), Failure::verification},
        {"dot piece", withFiles({chunkless("Contents/./x", 0)}), Failure::verification},
        {"dot-dot piece", withFiles({chunkless("Contents/x/../../y", 0)}), Failure::verification},
        {"colon", withFiles({chunkless("Contents/a:b", 0)}), Failure::verification},
        {"backslash", withFiles({chunkless("Contents/a\\b", 0)}), Failure::verification},
        {"NUL", withFiles({chunkless(std::string("Contents/a\0b", 12), 0)}), Failure::verification},
        {"dots inside a name", withFiles({chunkless("Contents/a..b/.c", 0)}), std::nullopt},
        {"case duplicate", withFiles({chunkless("Contents/macos/velmora", 0)}),
         Failure::verification},
        {"unicode case duplicate",
         withFiles({chunkless("Contents/\xC3\x89t\xC3\xA9", 0),
                    chunkless("Contents/\xC3\xA9t\xC3\xA9", 0)}),
         Failure::verification},
        {"negative size", withFiles({chunkless("Contents/a", -1)}), Failure::verification},
        {"size 9,000,000,001", withFiles({chunkless("Contents/a", 9'000'000'001)}),
         Failure::verification},
        {"one chunk for 8,388,608 bytes", withFiles({chunkless("Contents/a", 8'388'608)}),
         std::nullopt},
        {"two chunks for 8,388,609 bytes", withFiles({chunkless("Contents/a", 8'388'609)}),
         std::nullopt},
        {"a chunk too many", extraChunk, Failure::verification},
        {"uppercase chunk name", uppercaseChunk, Failure::verification},
        {"63-character chunk name", shortChunk, Failure::verification},
        {"65-character chunk name", longChunk, Failure::verification},
        {"only a lowercase launcher", lowercaseLauncher, Failure::verification},
        {"launcher not executable", notExecutable, Failure::verification},
        {"lowercase info.plist", lowercasePlist, std::nullopt},
        {"no Info.plist", noPlist, Failure::verification},
        {"total 9,000,000,000", withFiles({chunkless("Contents/a", 9'000'000'000 - gameSize)}),
         Failure::verification},
        {"total 8,999,999,999", withFiles({chunkless("Contents/a", 8'999'999'999 - gameSize)}),
         std::nullopt},
        {"frames listed", framesWith({8'000'000, 999}), std::nullopt},
        {"a frame for one chunk only", framesWith({0, 900}), std::nullopt},
        {"no frames listed as such", framesWith(json::array()), std::nullopt},
        {"a frame length too few", framesWith({8'000'000}), Failure::verification},
        {"a frame length too many", framesWith({1, 2, 3}), Failure::verification},
        {"a frame as long as its chunk", framesWith({0, 1000}), Failure::verification},
        {"a negative frame length", framesWith({-1, 0}), Failure::verification},
        {"deltas listed", deltasWith({delta(0, {x}, 8'388'607), delta(1, {x, x}, 999)}),
         std::nullopt},
        {"two deltas of one chunk", deltasWith({delta(1, {x}, 5), delta(1, {x}, 6)}), std::nullopt},
        {"no deltas listed as such", deltasWith(json::array()), std::nullopt},
        {"deltas out of order", deltasWith({delta(1, {x}, 5), delta(0, {x}, 5)}),
         Failure::verification},
        {"a delta of a chunk the file lacks", deltasWith({delta(2, {x}, 5)}),
         Failure::verification},
        {"a delta of chunk -1", deltasWith({delta(-1, {x}, 5)}), Failure::verification},
        {"a delta as long as its chunk", deltasWith({delta(1, {x}, 1000)}), Failure::verification},
        {"a delta of no bytes", deltasWith({delta(0, {x}, 0)}), Failure::verification},
        {"a reference of no chunks", deltasWith({delta(0, {}, 5)}), Failure::verification},
        {"a reference of three chunks", deltasWith({delta(0, {x, x, x}, 5)}),
         Failure::verification},
        {"a reference's chunk in uppercase", deltasWith({delta(0, {std::string(64, 'B')}, 5)}),
         Failure::verification},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = parseJson(c.manifest);
        // The bodies here are well typed, so a decoding error would mean that the case never
        // reached the rule it names.
        EXPECT_FALSE(outcome.decodeError);
        // Compares two optionals, so an empty expectation also demands that no Failure came.
        EXPECT_EQ(c.failure, outcome.failure);
        EXPECT_EQ(!c.failure, outcome.manifest.has_value());
    }
}

} // namespace
} // namespace velmora
