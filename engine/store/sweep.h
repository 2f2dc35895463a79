#pragma once

#include "engine/format/manifest.h"
#include "engine/store/folder.h"

// Removing what a slot holds that is no part of its build.
namespace velmora {

// Removes every entry of slot that is no part of manifest's build: at the slot's top anything but
// the bundle, the staging file and what the slot set aside of another build (its own step drops
// that); in the bundle a hidden file a file browser left, a link, a folder no listed file needs.
// Links are removed, never followed. Without this, a stray entry in a slot kept for its staging
// file would fail every later validation of the same build, and one at the slot's top would stay
// for good. Throws what Folder throws.
void sweep(const Folder& slot, const Manifest& manifest);

} // namespace velmora
