#pragma once

#include "engine/store/folder.h"

namespace velmora::test {

// How every Folder reaches its entries while this lives: by the walk of kernels without openat2,
// or with openat2.
class Resolving {
  public:
    explicit Resolving(bool walk) { walkAlways(walk); }
    ~Resolving() { walkAlways(false); }
    Resolving(const Resolving&) = delete;
    Resolving& operator=(const Resolving&) = delete;
};

} // namespace velmora::test
