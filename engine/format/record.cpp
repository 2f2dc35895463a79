/*
 * Packs the slot letter and the manifest bytes into one run, letter first, and splits it again at
 * index 1, so decode followed by encode gives back the same bytes.
 */
#include "engine/format/record.h"

#include "engine/errors/failure.h"

#include <cassert>

namespace velmora {

Bytes Record::encode() const {
    assert(letter == "A" || letter == "B");
    Bytes out;
    out.reserve(data.size() + 1);
    out.push_back(static_cast<std::byte>(letter[0]));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Record Record::decode(std::span<const std::byte> bytes) {
    // Upper case only: 'a' and 'b' are not slot letters.
    if (bytes.empty() || (bytes[0] != std::byte{'A'} && bytes[0] != std::byte{'B'}))
        throw Failure(Failure::verification);
    // A lone letter is accepted and yields empty data.
    return Record{std::string(1, static_cast<char>(bytes[0])),
                  Bytes(bytes.begin() + 1, bytes.end())};
}

} // namespace velmora
