#pragma once

#include <stdexcept>
#include <string>

namespace velmora {

// A transfer that failed below HTTP: no connection, name resolution, TLS, timeout. Carries
// curl's code and message. cause() tells a URL-loading error apart by this type.
class NetworkError : public std::runtime_error {
  public:
    NetworkError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    [[nodiscard]] int code() const noexcept { return code_; } // a CURLcode

  private:
    int code_;
};

} // namespace velmora
