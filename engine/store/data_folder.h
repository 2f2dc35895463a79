#pragma once

#include "engine/format/record.h"

#include <filesystem>
#include <optional>
#include <string_view>

// The data folder's layout: the names of its entries, the paths built from them, and what
// "active" says.
namespace velmora {

// The player's data folder at root, as the launcher lays it out:
//
//   .lock                  empty, 0600; carries the lock of the Updater that owns the folder
//   active                 the record (record.h): the slot letter 'A' or 'B', then the signed
//                          manifest of that slot's installation; written whole and last
//   A/, B/                 the slots, 0700, one of them named by "active"; each holds
//     staging.vlm            the signed manifest of the build the slot holds or is assembling
//     Velmora.app/           the game's bundle
//     previous/              what a run left of another build there, for as long as the build
//                            that replaces it may still copy from it:
//       staging.vlm            that build's staging file
//       Velmora.app/           the files of it the new build can use
//
// Every path of the folder is built here; the rest of the engine asks for them. The paths are
// root's, joined with the names below, and name nothing that must exist. A value: copy it freely,
// any thread.
class DataFolder {
  public:
    // The names of the entries, each relative to the folder that holds it.
    static constexpr char lockName[] = ".lock";
    static constexpr char recordName[] = "active";
    static constexpr char stagingName[] = "staging.vlm";
    static constexpr char bundleName[] = "Velmora.app";
    static constexpr char previousName[] = "previous";
    // The slots' letters, which are also their folders' names: the first is the one a folder
    // with nothing installed fills.
    static constexpr char firstSlot[] = "A";
    static constexpr char secondSlot[] = "B";

    explicit DataFolder(std::filesystem::path root);

    [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }
    [[nodiscard]] std::filesystem::path lock() const;   // root/.lock
    [[nodiscard]] std::filesystem::path record() const; // root/active

    // The paths of the slot letter ("A" or "B").
    [[nodiscard]] std::filesystem::path slot(std::string_view letter) const;     // root/A
    [[nodiscard]] std::filesystem::path bundle(std::string_view letter) const;   // A/Velmora.app
    [[nodiscard]] std::filesystem::path staging(std::string_view letter) const;  // A/staging.vlm
    [[nodiscard]] std::filesystem::path previous(std::string_view letter) const; // A/previous
    // A/previous/Velmora.app and A/previous/staging.vlm
    [[nodiscard]] std::filesystem::path previousBundle(std::string_view letter) const;
    [[nodiscard]] std::filesystem::path previousStaging(std::string_view letter) const;

    // Paths relative to a slot's folder, for what reaches the slot through its Folder (folder.h):
    // the file at relative in the bundle ("Velmora.app/relative"), and in the bundle set aside
    // ("previous/Velmora.app/relative").
    [[nodiscard]] static std::filesystem::path inBundle(const std::filesystem::path& relative);
    [[nodiscard]] static std::filesystem::path
    inPreviousBundle(const std::filesystem::path& relative);

    // The letter of the slot that is not letter's: "B" for "A", "A" for "B".
    [[nodiscard]] static std::string_view other(std::string_view letter) noexcept;

    // Whether anything is installed, as the window shows it: whether an entry of any kind stands
    // at "active", a link that points nowhere too (lstat). False when that cannot be told. Looks
    // at the file system on every call, without the lock; throws nothing but a failed
    // allocation.
    [[nodiscard]] bool installed() const;

    // The record "active": nothing when no entry stands there; Failure::verification when it is
    // not a regular file (a link is not followed); the std::system_error of looking at it or
    // reading it, naming its path; or what Record::decode throws. The manifest bytes are not
    // checked here. Without the lock it may read a record that is being replaced, never a torn
    // one (replaceFile()).
    [[nodiscard]] std::optional<Record> active() const;

  private:
    std::filesystem::path root_;
};

} // namespace velmora
