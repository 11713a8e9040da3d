// The arrays behind the packet and frame queues: owned pointers, taken from
// the head, grown by doubling.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Grows a queue array of owned pointers: 8 entries at first, then doubling.
template <typename T>
inline bool grow_queue(T**& items, int32_t& cap) {
    const int32_t want = cap == 0 ? 8 : 2 * cap;
    auto* grown = static_cast<T**>(realloc(items, static_cast<size_t>(want) * sizeof(T*)));
    if (!grown) return false;
    items = grown;
    cap = want;
    return true;
}

// Takes the head of a queue; the rest move up one place.
template <typename T>
inline T* take_head(T** items, int32_t& count) {
    T* head = items[0];
    --count;
    memmove(items, items + 1, static_cast<size_t>(count) * sizeof(T*));
    return head;
}

// Puts a sample back at the head of its queue, growing it past the bound if
// need be. False when the queue cannot grow (the caller frees the sample).
template <typename T>
inline bool put_back(T**& items, int32_t& count, int32_t& cap, T* item) {
    if (count == cap && !grow_queue(items, cap)) return false;
    memmove(items + 1, items, static_cast<size_t>(count) * sizeof(T*));
    items[0] = item;
    ++count;
    return true;
}
