/*
 * Makes, reads, writes and uses Ed25519 private keys through OpenSSL. generate, fromSeed and load
 * all end in the private constructor, so they hand out only a key that OpenSSL accepted; load also
 * checks the type, since a PEM file can hold other kinds. save writes the form that load reads
 * back. OpenSSL reports failures through a per-thread error queue, so the methods that call it
 * empty that queue first.
 */
#include "tools/velmora-publish/keys.h"

#include "engine/base/descriptor.h"
#include "engine/base/posix.h"
#include "engine/base/temporary_file.h"
#include "engine/format/crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace velmora::publish {

namespace fs = std::filesystem;

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// An encrypted key file fails to load instead of prompting on the terminal.
int noPassphrase(char*, int, int, void*) {
    // A negative length reports failure to the PEM reader, where zero could pass for an empty
    // passphrase.
    return -1;
}

// The bytes of a key file, wiped from memory when they go.
struct Secret {
    explicit Secret(Bytes bytes) noexcept : data(std::move(bytes)) {}
    Bytes data;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    // A plain memset just before the memory is freed could be optimised away; OPENSSL_cleanse is
    // not.
    ~Secret() { OPENSSL_cleanse(data.data(), data.size()); }
};

} // namespace

PrivateKey PrivateKey::generate() {
    using Context = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
    // ERR_get_error takes the oldest entry, so one left by an earlier call would otherwise be
    // reported as the cause of a failure here.
    ERR_clear_error();
    Context context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1)
        throw CryptoError("EVP_PKEY_keygen_init", ERR_get_error());
    // Must start out null: EVP_PKEY_keygen then allocates the key itself, and Owned takes it over
    // below.
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(context.get(), &key) != 1)
        throw CryptoError("EVP_PKEY_keygen", ERR_get_error());
    return PrivateKey(Owned(key, &EVP_PKEY_free));
}

PrivateKey PrivateKey::fromSeed(std::span<const std::byte, 32> seed) {
    ERR_clear_error();
    // For Ed25519 the raw private key is the seed itself, and OpenSSL derives the public half from
    // it. The span's fixed extent of 32 rules out other lengths at compile time.
    Owned key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(seed.data()),
                                           seed.size()),
              &EVP_PKEY_free);
    if (!key)
        throw CryptoError("EVP_PKEY_new_raw_private_key", ERR_get_error());
    return PrivateKey(std::move(key));
}

PrivateKey PrivateKey::load(const fs::path& pem) {
    const Secret file(velmora::load(pem));
    ERR_clear_error();
    // The BIO reads file's bytes in place and does not copy them, so file is declared first and
    // outlives it.
    Bio bio(BIO_new_mem_buf(file.data.data(), static_cast<int>(file.data.size())), &BIO_free);
    if (!bio)
        throw CryptoError("BIO_new_mem_buf", ERR_get_error());
    Owned key(PEM_read_bio_PrivateKey(bio.get(), nullptr, &noPassphrase, nullptr), &EVP_PKEY_free);
    // The messages below are worded here and not taken from the queue, so its entries are dropped.
    ERR_clear_error();
    if (!key)
        throw std::runtime_error(pem.string() + ": not an unencrypted PEM private key");
    // The PEM reader accepts any key type it knows, an RSA key for example.
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        throw std::runtime_error(pem.string() + ": not an Ed25519 key");
    return PrivateKey(std::move(key));
}

void PrivateKey::save(const fs::path& pem) const {
    ERR_clear_error();
    // Secure-heap memory: the PEM text is wiped when the buffer goes.
    Bio bio(BIO_new(BIO_s_secmem()), &BIO_free);
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw CryptoError("PEM_write_bio_PrivateKey", ERR_get_error());
    char* text = nullptr;
    // text points into the BIO's own buffer and is not a copy, so bio has to live until writeAll
    // is done.
    const long length = BIO_get_mem_data(bio.get(), &text);

    // O_EXCL with mode 0600: the key never exists with wider rights, and nothing standing at pem
    // (a file, or a link planted there) is overwritten or followed.
    const Descriptor file(
        ::open(pem.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // errno is examined directly after open, before another call can change it.
    if (!file && errno == EEXIST)
        throw std::runtime_error(pem.string() + " already exists; it was left as it is");
    if (!file)
        throwErrno(pem);
    // Declared only after open has created the file, so a failure to open never removes a file
    // that was there before. Until keep() is called, leaving this scope by an exception deletes
    // the new file.
    TemporaryFile remove(pem);
    writeAll(file.get(), std::as_bytes(std::span(text, static_cast<std::size_t>(length))), pem);
    // Errors that surface only when data reaches the disk still count as a failed save, because
    // keep() comes after this.
    if (::fsync(file.get()) != 0)
        throwErrno(pem);
    remove.keep();
}

Bytes PrivateKey::publicKey() const {
    Bytes raw(PublicKey::size);
    std::size_t length = raw.size();
    ERR_clear_error();
    // length goes in as the room in raw and comes back as the bytes written; a different count is
    // treated as a failure too.
    if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                    &length) != 1 ||
        length != raw.size())
        throw CryptoError("EVP_PKEY_get_raw_public_key", ERR_get_error());
    return raw;
}

std::string PrivateKey::publicText() const {
    // 32 bytes are ten groups of three and two bytes over, so eleven groups of four characters:
    // 44, the last one padding.
    return toBase64(publicKey());
}

Bytes PrivateKey::signature(std::span<const std::byte> message) const {
    using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
    ERR_clear_error();
    Context context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // An Ed25519 signature is always 64 bytes, so the buffer needs no sizing call first.
    Bytes signature(64);
    std::size_t length = signature.size();
    // Ed25519 hashes internally: no digest is named, and the message goes in one call.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1)
        throw CryptoError("EVP_DigestSignInit", ERR_get_error());
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        length != signature.size())
        throw CryptoError("EVP_DigestSign", ERR_get_error());
    return signature;
}

} // namespace velmora::publish
