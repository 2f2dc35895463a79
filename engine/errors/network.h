#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmora {

// A transfer that failed below HTTP: no connection, name resolution, TLS, timeout. Carries
// curl's code and message, and what curl said beside them where the texts need it to give the
// reason. cause() tells a URL-loading error apart by this type.
class NetworkError : public std::runtime_error {
  public:
    // certificate: for a server certificate that was refused (CURLE_PEER_FAILED_VERIFICATION),
    // OpenSSL's verification result (an X509_V_ERR_ value) as curl reports it (CURLINFO_SSL_
    // VERIFYRESULT), else 0. file: for certificates to trust that could not be read
    // (CURLE_SSL_CACERT_BADFILE), the file they were to come from, else empty.
    NetworkError(int code, const std::string& message, long certificate = 0,
                 std::filesystem::path file = {})
        : std::runtime_error(message), code_(code), certificate_(certificate),
          file_(std::make_shared<const std::filesystem::path>(std::move(file))) {}
    [[nodiscard]] int code() const noexcept { return code_; } // a CURLcode
    [[nodiscard]] long certificate() const noexcept { return certificate_; }
    [[nodiscard]] const std::filesystem::path& file() const noexcept { return *file_; }

  private:
    int code_;
    long certificate_;
    // Shared, so that copying the exception never throws.
    std::shared_ptr<const std::filesystem::path> file_;
};

} // namespace velmora
