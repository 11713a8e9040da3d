// A queue of owned pointers in a ring: the head is taken and put back in
// constant time (a queue of a few thousand packets never moves them along),
// and the ring grows by doubling when full. A plain, zero-filled struct (a
// blank ring is empty and owns no memory), so it can sit in the records.
// A leaf: no FFmpeg, no engine record.
#pragma once

#include <cstdint>
#include <cstdlib>

template <typename T>
struct PtrRing {
    T** items;      // `cap` entries; null while cap is 0
    int32_t cap;    // 0 or a power of two (8 at first, then doubling)
    int32_t head;   // where the oldest entry is
    int32_t count;  // entries held

    // The entry `i` places behind the head (0: the oldest); i < count.
    T*& at(int32_t i) const { return items[(head + i) & (cap - 1)]; }
    T* front() const { return at(0); }
    T* back() const { return at(count - 1); }
    bool empty() const { return count == 0; }

    // Appends `item`, growing the ring when it is full. False (the item
    // stays the caller's) when it cannot grow.
    bool push_back(T* item) {
        if (count == cap && !grow()) return false;
        items[(head + count) & (cap - 1)] = item;
        ++count;
        return true;
    }
    // Puts `item` back in front of the oldest entry, as push_back otherwise.
    bool push_front(T* item) {
        if (count == cap && !grow()) return false;
        head = (head - 1) & (cap - 1);
        items[head] = item;
        ++count;
        return true;
    }
    // Takes the oldest entry, which the caller then owns; count > 0.
    T* pop_front() {
        T* item = items[head];
        head = (head + 1) & (cap - 1);
        --count;
        return item;
    }
    // Frees every entry with `free_one(T**)`, oldest first; the memory of
    // the ring stays for the next entries.
    template <typename Free>
    void clear(Free free_one) {
        while (count > 0) {
            T* item = pop_front();
            free_one(&item);
        }
        head = 0;
    }
    // As clear, then the ring's own memory: the ring is blank again.
    template <typename Free>
    void release(Free free_one) {
        clear(free_one);
        free(items);
        items = nullptr;
        cap = 0;
    }

  private:
    // Doubles the room, the entries laid out again from index 0 in order.
    bool grow() {
        const int32_t want = cap == 0 ? 8 : 2 * cap;
        auto* grown = static_cast<T**>(malloc(static_cast<size_t>(want) * sizeof(T*)));
        if (!grown) return false;
        for (int32_t i = 0; i < count; ++i) grown[i] = at(i);
        free(items);
        items = grown;
        cap = want;
        head = 0;
        return true;
    }
};
