#pragma once

#include <exception>

namespace velmora {

// The engine's own refusals. Platform errors (file system, network, JSON decoder, OpenSSL,
// cancellation) are never turned into a Failure; they travel as their own types.
class Failure : public std::exception {
  public:
    enum Kind {
        verification, // a signature, manifest rule, record, chunk, installed file or code signature
        obsolete,     // the manifest needs a newer launcher
        noSpace,      // the data folder's volume has less than the next chunk plus 64 MiB free;
                      // thrown as NoSpace (nospace.h), with how much more it needs
        offline,      // nothing installed to play offline, or the channel's answer was refused
        busy,         // another launcher holds the data folder's lock
    };

    explicit Failure(Kind kind) noexcept : kind_(kind) {}

    [[nodiscard]] Kind kind() const noexcept { return kind_; }

    // The kind's name ("verification", ...); never shown to a player.
    [[nodiscard]] const char* what() const noexcept override;

  private:
    Kind kind_;
};

} // namespace velmora
