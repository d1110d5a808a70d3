#include "payload/growing_bytes.h"

#include "platform/platform.h"

#include <cstring>

void GrowingBytes::put(const void* bytes, std::size_t n) {
    if (!whole) return;
    if (room - size < n) {
        std::size_t grown_room = room ? room : 4096;
        while (grown_room - size < n) grown_room *= 2;
        auto* grown = static_cast<std::uint8_t*>(platform::malloc(grown_room));
        if (!grown) {
            whole = false;
            return;
        }
        if (size) std::memcpy(grown, data, size);
        platform::free(data);
        data = grown;
        room = grown_room;
    }
    std::memcpy(data + size, bytes, n);
    size += n;
}
