/*
 * Uploads a published channel to an S3 store. push() parses the local manifest with the public
 * key, lists the objects it names, asks the store for the length of each and sends those that are
 * absent or differ, then the manifest. Requests carries this over one curl handle, one request at
 * a time, and turns unexpected answers into exceptions. Store::at() and Credentials::found()
 * prepare the address and the keys it signs with. A push that fails midway can be run again:
 * objects that arrived are found by their length and skipped.
 */
#include "tools/velmora-publish/push.h"

#include "engine/base/bytes.h"
#include "engine/base/posix.h"
#include "engine/errors/network.h"
#include "engine/format/crypto.h"
#include "engine/format/digest.h"
#include "engine/format/manifest.h"
#include "engine/format/names.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velmora::publish {

namespace fs = std::filesystem;

namespace {

// What the store tells a CDN in front of it, and players' caches: an object never changes under
// its name, so it may be kept for a year; current.vlm must be asked again each time, so that a
// publication reaches players on their next run.
constexpr char immutable[] = "public, max-age=31536000, immutable";
// With no-cache a cache may still store its copy, but must ask the store before using it again.
constexpr char revalidated[] = "no-cache";

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// An unset variable and an empty one look the same to the callers, which test only for empty.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Raises curl's code for an easy call, with its message.
void check(CURLcode code, const char* message = nullptr) {
    if (code != CURLE_OK)
        throw NetworkError(code, message != nullptr && message[0] != '\0'
                                     ? std::string(message)
                                     : std::string(curl_easy_strerror(code)));
}

// curl_easy_setopt is variadic and converts nothing, so the value must arrive in the exact type
// the option expects: hence 1L and not 1, and curl_off_t for the _LARGE option. An option that
// libcurl refuses throws here.
template <typename Value> void set(CURL* easy, CURLoption option, Value value) {
    check(curl_easy_setopt(easy, option, value));
}

// The requests of one push, signed, on one handle so that its connection is kept.
class Requests {
  public:
    // Keeps references to store and credentials, which must outlive it. For the region us-east-1
    // the signature string is "aws:amz:us-east-1:s3".
    Requests(const Store& store, const Credentials& credentials)
        : store_(store), credentials_(credentials), easy_(curl_easy_init(), &curl_easy_cleanup),
          signature_("aws:amz:" + store.region + ":s3") {
        if (!easy_)
            check(CURLE_FAILED_INIT);
    }

    // The length of the store's object name, or nothing when it holds none.
    std::optional<std::int64_t> length(const std::string& name) {
        // The null cache is allowed because perform() reads it only for requests other than HEAD.
        const long status = perform("HEAD", name, {}, {});
        if (status == 404)
            return std::nullopt;
        if (status != 200)
            throw refused("HEAD", name, status);
        // Stays -1 when the answer gives no length; that equals no file's size, so push() sends
        // the object again.
        curl_off_t length = -1;
        curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        return static_cast<std::int64_t>(length);
    }

    // cache must not be null here, since perform() makes a string of it. Any status but 200
    // throws.
    void put(const std::string& name, std::span<const std::byte> body, const char* cache) {
        const long status = perform("PUT", name, body, cache);
        if (status != 200)
            throw refused("PUT", name, status);
    }

  private:
    // curl's write callback. It returns the full length even when bytes are dropped, because curl
    // takes a smaller count as a failure and ends the transfer. With 65,000 bytes held and 1,000
    // arriving, 536 are appended and 1,000 returned.
    static std::size_t keep(char* data, std::size_t size, std::size_t count, void* user) {
        auto& answer = *static_cast<std::string*>(user);
        const std::size_t length = size * count;
        // Enough of an error's XML for its code; the rest is dropped.
        answer.append(data, std::min(length, std::size_t{65'536} -
                                                 std::min(answer.size(), std::size_t{65'536})));
        return length;
    }

    std::runtime_error refused(const char* method, const std::string& name, long status) const {
        std::string what =
            std::string(method) + " " + name + ": the store answered " + std::to_string(status);
        // S3's error names its kind in <Code>; nothing else of the answer is printed.
        const std::size_t open = answer_.find("<Code>");
        // Both tags must be there and in order, or the length passed to substr would wrap around;
        // 6 is the length of "<Code>". An answer to HEAD has no body, so its message ends with the
        // status.
        const std::size_t close = answer_.find("</Code>");
        if (open != std::string::npos && close != std::string::npos && close > open)
            what += " (" + answer_.substr(open + 6, close - open - 6) + ")";
        return std::runtime_error(what);
    }

    // Sends one request and returns the HTTP status, whatever it is, for the caller to judge; only
    // a failure of curl itself throws. curl does not copy the body, which must stay in place until
    // the call returns.
    long perform(const char* method, const std::string& name, std::span<const std::byte> body,
                 const char* cache) {
        CURL* easy = easy_.get();
        // Clears the options of the request before but keeps the open connection. Without it the
        // NOBODY of a HEAD would carry over into the next PUT; with it, each option below has to
        // be set every time.
        curl_easy_reset(easy);
        answer_.clear();
        // The bucket goes in the path, not the host name. The prefix is empty or ends with a
        // slash, so bucket "b", prefix "beta/" and name "objects/x" give "/b/beta/objects/x" after
        // the endpoint.
        const std::string url = store_.endpoint + "/" + store_.bucket + "/" + store_.prefix + name;
        // Starts as zeros, so that check() falls back to curl's general text when no message was
        // written.
        std::array<char, CURL_ERROR_SIZE> message{};
        set(easy, CURLOPT_URL, url.c_str());
        set(easy, CURLOPT_PROTOCOLS_STR, "https,http");
        set(easy, CURLOPT_ERRORBUFFER, message.data());
        set(easy, CURLOPT_NOSIGNAL, 1L);
        set(easy, CURLOPT_CONNECTTIMEOUT, 30L);
        set(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(easy, CURLOPT_LOW_SPEED_TIME, 60L);
        if (store_.ca)
            set(easy, CURLOPT_CAINFO, store_.ca->c_str());
        // libcurl signs each request itself; the keys go to it alone, never to a line printed.
        set(easy, CURLOPT_AWS_SIGV4, signature_.c_str());
        set(easy, CURLOPT_USERNAME, credentials_.id.c_str());
        set(easy, CURLOPT_PASSWORD, credentials_.secret.c_str());
        set(easy, CURLOPT_WRITEFUNCTION, &Requests::keep);
        set(easy, CURLOPT_WRITEDATA, &answer_);
        // The body's digest, which the signature covers: the store refuses a body that arrives
        // with other bytes.
        std::vector<std::string> lines = {"x-amz-content-sha256: " + digest(body)};
        // Temporary keys come with a session token that S3 wants beside the signature; lasting
        // keys have none, and the header is left out.
        if (!credentials_.token.empty())
            lines.push_back("x-amz-security-token: " + credentials_.token);
        // Compared as a string_view because == on two char pointers would compare addresses. For
        // PUT, the explicit size matters: without it curl would measure the body as text and stop
        // at the first zero byte.
        if (std::string_view(method) == "HEAD") {
            set(easy, CURLOPT_NOBODY, 1L);
        } else {
            set(easy, CURLOPT_CUSTOMREQUEST, method);
            set(easy, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(body.data()));
            set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            // Replaces the form type that curl gives by itself to a body set through POSTFIELDS.
            lines.push_back("Content-Type: application/octet-stream");
            lines.push_back(std::string("Cache-Control: ") + cache);
        }
        Headers headers(nullptr, &curl_slist_free_all);
        for (const std::string& line : lines) {
            // The append returns the list's head, usually the pointer that headers already owns.
            // Ownership is therefore released before the reset, which would otherwise free the
            // list just extended. On null the old list is untouched, and headers frees it as the
            // exception leaves.
            curl_slist* more = curl_slist_append(headers.get(), line.c_str());
            if (more == nullptr)
                throw std::bad_alloc();
            (void)headers.release();
            headers.reset(more);
        }
        set(easy, CURLOPT_HTTPHEADER, headers.get());
        check(curl_easy_perform(easy), message.data());
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

    const Store& store_;
    const Credentials& credentials_;
    Easy easy_;
    std::string signature_; // libcurl's provider, region and service
    std::string answer_;    // the last answer's body, its first 64 KiB
};

// Every object manifest names, each once, in manifest order: each chunk, then its frame where
// the manifest lists one, then its deltas.
std::vector<std::string> objectsOf(const Manifest& manifest) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    // The insert copies the name, so it is still whole when it moves into names. The set finds
    // repeats, the vector keeps the order.
    const auto add = [&](std::string name) {
        if (seen.insert(name).second)
            names.push_back(std::move(name));
    };
    for (const Manifest::File& file : manifest.files)
        for (std::size_t k = 0; k < file.chunks.size(); ++k) {
            add(objectName(file.chunks[k]));
            if (file.frameLength(k) > 0)
                add(frameName(file.chunks[k]));
            for (const Manifest::Delta& delta : file.deltasOf(k))
                add(deltaName(file.chunks[k], delta.reference));
        }
    return names;
}

// The keys of profile in the shared credentials file at path (INI: "[profile]", "key = value").
Credentials fromFile(const fs::path& path, const std::string& profile) {
    // A file that does not open gives empty keys rather than an error, as does a missing profile;
    // Credentials::found() then reports both in the same way.
    std::ifstream in(path);
    if (!in)
        return {};
    Credentials found;
    std::string line;
    bool inside = false;
    // Taking off '\r' lets a file with Windows line ends read the same, as getline leaves it in
    // place.
    const auto trim = [](std::string text) {
        const std::size_t first = text.find_first_not_of(" \t\r");
        const std::size_t last = text.find_last_not_of(" \t\r");
        return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    };
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.starts_with('[')) {
            // The header must match whole: for the profile "release", "[release]" opens the
            // section, and any other header closes it.
            inside = line == "[" + profile + "]";
            continue;
        }
        // Splits at the first equals sign only, so a value may hold more of them:
        // "aws_session_token = ab==" gives "ab==".
        const std::size_t equals = line.find('=');
        if (!inside || equals == std::string::npos)
            continue;
        const std::string name = trim(line.substr(0, equals));
        const std::string value = trim(line.substr(equals + 1));
        if (name == "aws_access_key_id")
            found.id = value;
        else if (name == "aws_secret_access_key")
            found.secret = value;
        else if (name == "aws_session_token")
            found.token = value;
    }
    return found;
}

} // namespace

Store Store::at(std::string_view target, std::string endpoint) {
    constexpr std::string_view scheme = "s3://";
    // The order matters: the last test reads the character after the scheme, which the size test
    // has shown to exist.
    if (!target.starts_with(scheme) || target.size() == scheme.size() ||
        target[scheme.size()] == '/')
        throw std::invalid_argument("must be s3://BUCKET or s3://BUCKET/PREFIX, not '" +
                                    std::string(target) + "'");
    const std::string_view path = target.substr(scheme.size());
    const std::size_t slash = path.find('/');
    Store store;
    store.bucket = std::string(path.substr(0, slash));
    std::string prefix = slash == std::string_view::npos ? "" : std::string(path.substr(slash + 1));
    // These characters can stand in a URL path as they are, which perform() relies on: it joins
    // the prefix in without escaping.
    const bool plain = std::all_of(prefix.begin(), prefix.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-' || c == '/';
    });
    if (!plain || prefix.starts_with('/') || prefix.find("//") != std::string::npos)
        throw std::invalid_argument("must have a prefix of letters, digits and \"._-/\", not '" +
                                    std::string(target) + "'");
    if (!prefix.empty() && !prefix.ends_with('/'))
        prefix += '/';
    store.prefix = std::move(prefix);
    store.region = environment("AWS_REGION");
    if (store.region.empty())
        store.region = environment("AWS_DEFAULT_REGION");
    if (store.region.empty())
        store.region = "us-east-1";
    // A given endpoint replaces only the address; the region still goes into the signature.
    store.endpoint =
        endpoint.empty() ? "https://s3." + store.region + ".amazonaws.com" : std::move(endpoint);
    // perform() adds its own slash after the endpoint; a second one would change the path.
    while (store.endpoint.ends_with('/'))
        store.endpoint.pop_back();
    return store;
}

Credentials Credentials::found() {
    Credentials keys{environment("AWS_ACCESS_KEY_ID"), environment("AWS_SECRET_ACCESS_KEY"),
                     environment("AWS_SESSION_TOKEN")};
    // The id and the secret count only as a pair. If either is missing, all three values are
    // replaced by the file's, so a token from the environment is not mixed with keys from the
    // file.
    if (!keys.id.empty() && !keys.secret.empty())
        return keys;
    std::string file = environment("AWS_SHARED_CREDENTIALS_FILE");
    // Without HOME the name stays empty and no file is tried.
    if (file.empty() && !environment("HOME").empty())
        file = environment("HOME") + "/.aws/credentials";
    std::string profile = environment("AWS_PROFILE");
    if (profile.empty())
        profile = "default";
    if (!file.empty()) {
        keys = fromFile(file, profile);
        if (!keys.id.empty() && !keys.secret.empty())
            return keys;
    }
    throw std::runtime_error("no keys for the store: set AWS_ACCESS_KEY_ID and "
                             "AWS_SECRET_ACCESS_KEY, or profile '" +
                             profile + "' in " + (file.empty() ? "~/.aws/credentials" : file));
}

Pushed push(const fs::path& channel, const PublicKey& key, const Store& store,
            const Credentials& credentials, const Progress& progress) {
    // Loaded once: the bytes parsed here are the very ones sent at the end, even if the file is
    // replaced meanwhile.
    const Bytes published = load(channel / manifestName);
    const Manifest manifest = Manifest::parse(published, key);
    const std::vector<std::string> names = objectsOf(manifest);
    std::int64_t total = 0;
    std::vector<std::int64_t> lengths;
    for (const std::string& name : names) {
        // file_size throws for a missing object, so an incomplete channel fails before the first
        // request.
        lengths.push_back(static_cast<std::int64_t>(fs::file_size(channel / name)));
        total += lengths.back();
    }
    Requests requests(store, credentials);
    Pushed pushed;
    std::int64_t done = 0;
    // An exception from any object leaves the loop before the manifest is sent, so the store keeps
    // the one it had.
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        // An object is its name's bytes for ever: one of the same length is that object.
        if (requests.length(name) == lengths[i]) {
            ++pushed.kept;
        } else {
            // Read only when it has to be sent, one object in memory at a time.
            const Bytes body = load(channel / name);
            requests.put(name, body, immutable);
            ++pushed.sent;
            pushed.bytes += static_cast<std::int64_t>(body.size());
        }
        // Kept objects count too, so that progress reaches the total; pushed.bytes counts only
        // what was sent.
        done += lengths[i];
        if (progress)
            progress(done, total, name);
    }
    // Last: until now players are given the manifest before, whose objects are all there.
    requests.put(std::string(manifestName), published, revalidated);
    // The manifest itself is in none of these counts.
    return pushed;
}

} // namespace velmora::publish
