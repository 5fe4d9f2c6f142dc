// Bytes that differ from one block to the next and hold every value, for the backend's tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline std::vector<unsigned char> Pattern(std::size_t Size, unsigned Seed) {
    std::vector<unsigned char> bytes(Size);
    std::uint32_t x = Seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(x >> 24);
    }
    return bytes;
}
