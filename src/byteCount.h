#pragma once

// The bytes a container holds, for byteCount(): what it has room for, not
// what it uses, and not the allocator's own overhead per block.

#include <cstddef>
#include <map>

namespace korvel::detail {

template <class Vector>
std::size_t bytesOf(const Vector& v) {
    return v.capacity() * sizeof(typename Vector::value_type);
}

// A node of a red-black tree map: its value beside a colour and three links.
template <class Key, class Value>
constexpr std::size_t mapNodeBytes = sizeof(std::pair<const Key, Value>) + 4 * sizeof(void*);

template <class Key, class Value>
std::size_t bytesOf(const std::map<Key, Value>& m) {
    return m.size() * mapNodeBytes<Key, Value>;
}

// Several containers' bytes.
template <class First, class... Rest>
std::size_t bytesOf(const First& first, const Rest&... rest) {
    return bytesOf(first) + bytesOf(rest...);
}

}  // namespace korvel::detail
