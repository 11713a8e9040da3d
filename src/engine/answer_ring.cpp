// engine, answer ring: the ring of slots the field queries' number answers
// live in. Uses the records only.
#include <cstdlib>

#include "engine/answer_ring.h"

// ---- answer ring ---------------------------------------------------------------

// Every number and ratio an answer holds ("%lld", "%d:%d") fits in 24 bytes,
// which is also the smallest block the allocator hands out: a slot made for
// a number is never grown again.
constexpr size_t kRingSlotMin = 24;

char* vorn_ring_slot(vorn_engine* e, unsigned at, size_t size) {
    if (size > kRingAnswerMax) return nullptr;
    if (!e->answers.ring) {
        e->answers.ring = static_cast<vorn_ring*>(calloc(1, sizeof(vorn_ring)));
        if (!e->answers.ring) return nullptr;
    }
    const unsigned i = at % kRingSlots;
    vorn_ring* r = e->answers.ring;
    if (r->cap[i] < size) {
        const size_t cap = size < kRingSlotMin ? kRingSlotMin : size;
        // The slot's old answer is the one this answer replaces: moving it is harmless.
        char* grown = static_cast<char*>(realloc(r->slot[i], cap));
        if (!grown) return nullptr;
        r->slot[i] = grown;
        r->cap[i] = static_cast<uint16_t>(cap);
    }
    return r->slot[i];
}

void vorn_ring_free(vorn_engine* e) {
    if (e->answers.ring) {
        for (char*& slot : e->answers.ring->slot) free(slot);
        free(e->answers.ring);
        e->answers.ring = nullptr;
    }
    free(e->answers.chlayout);
    e->answers.chlayout = nullptr;
    e->answers.chlayout_cap = 0;
}
