// Internal to engine/update: only the layer's own sources and tests include it.
#pragma once

#include "engine/format/crypto.h"
#include "engine/format/manifest.h"
#include "engine/store/folder.h"
#include "engine/update/updater.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>

// The slot an update writes into, and what an earlier run left in it.
namespace velmora {

class PublicKey;

struct Slot {
    std::string letter; // "A" or "B"
    // The slot's folder (DataFolder::slot(letter)), held open: every entry a run writes, makes,
    // renames or removes in the slot is reached from it (folder.h), never by a path of its own, so
    // that nothing of the run lands outside the data folder whatever stands in the slot. The paths
    // below are for reading and for what errors name.
    Folder folder;
    std::filesystem::path bundle; // DataFolder::bundle(letter)
    // What an earlier run left of another build, set aside for this one to copy from: its
    // bundle folder (DataFolder::previousBundle(letter)) and the manifest it was assembling.
    // Every chunk taken from it is proved by its digest first. Nothing when there is none.
    std::filesystem::path previousBundle;
    std::optional<Manifest> previousManifest;
};

// Prepares the slot: the one not installed ("A" when nothing is). When its staging file holds
// exactly the published bytes, the slot stays as an earlier run of this same build left it
// (resume), with whatever that run set aside. Otherwise an earlier run began another build
// there: each of its files at a path the published build also has stays in place (its chunks
// that still hold are then found there), each other file with a chunk the published build uses
// goes aside to previous/ (the one set aside before goes), every other entry of the bundle is
// removed, and the published bytes become the staging file (atomically). A slot whose staging
// file does not parse with key, or that is not a real folder, is emptied instead. Then the slot
// and bundle folders are made. Links are removed, never followed. Throws the file system's errors
// and those of Folder (Failure::verification for a link where the slot keeps a folder).
[[nodiscard]] Slot prepare(const std::filesystem::path& root,
                           const std::optional<Updater::Installed>& installed,
                           std::span<const std::byte> published, const Manifest& manifest,
                           const PublicKey& key);

// Removes what the slot set aside for the assembly, once it is done with it.
void dropPrevious(const Slot& slot);

} // namespace velmora
