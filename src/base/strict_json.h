// A strict JSON reader over RapidJSON, for the configuration text: RFC
// 8259 (no comments, no trailing commas, no NaN or Infinity, nothing but
// white space after the value), valid UTF-8 only, iterative (nesting of any
// depth cannot exhaust the stack), object members in order with duplicates,
// and numbers told apart as unsigned, signed and real (integers beyond 64
// bits are reals). A leaf: no FFmpeg, no engine record.
//
// Two things RapidJSON 1.1 gets wrong are done here instead, in a filter that
// sits between its reader and the document it builds:
//  - numbers: its own decimal-to-double conversion is not correctly rounded,
//    turns some out-of-range reals into garbage instead of failing, and reads
//    out of bounds (a crash) on ordinary texts such as
//    5966764940172.5748457596231231536896e-345. The reader only checks the
//    grammar and hands each number over as text; the filter converts it.
//  - a lone low surrogate escape ("\udc00") is decoded into the bytes of an
//    encoded surrogate, which is not UTF-8; the filter refuses it.
//
// Memory: the reader's allocators throw std::bad_alloc where they would
// answer null (RapidJSON 1.1 writes through what its allocators answer,
// unchecked). Include this only from a source built with exceptions that
// catches it.
#pragma once

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#define RAPIDJSON_HAS_STDSTRING 0
#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace vorn_json {

// RapidJSON's CrtAllocator, throwing where it would answer null.
struct CheckedAllocator {
    [[maybe_unused]] static const bool kNeedFree = true;  // part of the allocator concept
    void* Malloc(size_t size) {
        if (size == 0) return nullptr;
        void* block = std::malloc(size);
        if (!block) throw std::bad_alloc();
        return block;
    }
    void* Realloc(void* block, size_t, size_t size) {
        if (size == 0) {
            std::free(block);
            return nullptr;
        }
        void* moved = std::realloc(block, size);
        if (!moved) throw std::bad_alloc();
        return moved;
    }
    static void Free(void* block) { std::free(block); }
};

using Document =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<CheckedAllocator>,
                               CheckedAllocator>;
using Value = Document::ValueType;

constexpr unsigned kStrictFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag |
                                  rapidjson::kParseNumbersAsStringsFlag;

// First member whose key equals `key` byte for byte; null when the object is
// missing or has none.
inline const Value* member(const Value* obj, const char* key) {
    if (!obj || !obj->IsObject()) return nullptr;
    const size_t n = strlen(key);
    for (auto it = obj->MemberBegin(); it != obj->MemberEnd(); ++it) {
        if (it->name.GetStringLength() == n && memcmp(it->name.GetString(), key, n) == 0) return &it->value;
    }
    return nullptr;
}

// The C locale, whatever the host set for the process: a real's decimal
// point is always ".". glibc hands out a static object for "C".
inline locale_t c_locale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// In a decoded string that passed the encoding check, 0xED followed by
// 0xA0..0xBF can only be a surrogate the reader made from a lone low
// surrogate escape: raw surrogate bytes are refused, and a high surrogate
// escape without its low half is refused too.
inline bool has_surrogate(const char* s, size_t n) {
    for (size_t i = 0; i + 1 < n; ++i) {
        if (static_cast<unsigned char>(s[i]) == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0)
            return true;
    }
    return false;
}

// Passes the reader's events on to the document (`Out`), converting numbers
// and checking strings on the way; returning false stops the parse.
template <typename Out>
class StrictFilter {
  public:
    explicit StrictFilter(Out& out) : out_(out) {}

    bool Null() { return out_.Null(); }
    bool Bool(bool b) { return out_.Bool(b); }
    // The reader hands numbers over as text (RawNumber); these stay for its interface.
    bool Int(int i) { return out_.Int(i); }
    bool Uint(unsigned u) { return out_.Uint(u); }
    bool Int64(int64_t i) { return out_.Int64(i); }
    bool Uint64(uint64_t u) { return out_.Uint64(u); }
    bool Double(double d) { return out_.Double(d); }
    bool String(const char* s, rapidjson::SizeType n, bool copy) {
        return !has_surrogate(s, n) && out_.String(s, n, copy);
    }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) {
        return !has_surrogate(s, n) && out_.Key(s, n, copy);
    }
    bool StartObject() { return out_.StartObject(); }
    bool EndObject(rapidjson::SizeType members) { return out_.EndObject(members); }
    bool StartArray() { return out_.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) { return out_.EndArray(elements); }

    // `s` is a number the reader checked against the JSON grammar, NUL-
    // terminated. An integer that fits 64 bits stays an integer (unsigned
    // when not negative); a fraction, an exponent or more than 64 bits make a
    // real. A real beyond the double range is refused: it has no value to
    // store and could not be written back as JSON.
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        const char* const end = s + n;
        if (!memchr(s, '.', n) && !memchr(s, 'e', n) && !memchr(s, 'E', n)) {
            if (*s == '-') {
                int64_t v = 0;
                const auto r = std::from_chars(s, end, v);
                if (r.ec == std::errc() && r.ptr == end) return out_.Int64(v);
            } else {
                uint64_t v = 0;
                const auto r = std::from_chars(s, end, v);
                if (r.ec == std::errc() && r.ptr == end) return out_.Uint64(v);
            }
        }
        const locale_t loc = c_locale();
        if (!loc) return false;
        char* stop = nullptr;
        const double d = strtod_l(s, &stop, loc);
        if (stop != end || std::isinf(d)) return false;
        return out_.Double(d);
    }

  private:
    Out& out_;
};

// Feeds a document (Populate) from a strict parse of `text` through the filter.
struct StrictSource {
    const char* text;
    bool ok = false;

    template <typename Out>
    bool operator()(Out& out) {
        StrictFilter<Out> filter(out);
        rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, CheckedAllocator> reader;
        // A bounded stream: the encoding check reads a whole character
        // after its lead byte, which must not run past the terminator.
        rapidjson::MemoryStream in(text, strlen(text));
        ok = !reader.Parse<kStrictFlags>(in, filter).IsError();
        return ok;
    }
};

// Reads `text` (NUL-terminated) into `doc` strictly; false for text that is
// not such JSON. Throws std::bad_alloc when memory runs out.
inline bool parse_strict(Document& doc, const char* text) {
    StrictSource source{text};
    doc.Populate(source);
    return source.ok;
}

}  // namespace vorn_json
