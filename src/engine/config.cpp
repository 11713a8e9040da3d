// engine, configuration: the record's defaults and clamps, strict reading
// of the JSON text onto it, and writing it back as one line of JSON.
//
// All four work from one table of keys (kKeys), built from the list in
// config.h: group, JSON name, kind, the field's place in the record, default
// and floor, much as FFmpeg describes its options with AVOption.
//
// The JSON text is read by the strict reader of base/strict_json.h (RFC
// 8259, valid UTF-8 only, nothing after the value, members in order with
// duplicates, so "the first occurrence of a key counts" by a plain scan).
// Its allocators throw where memory runs out, and the parse catches that:
// this one source is built with exceptions, none of which leaves it.
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>
#include <new>

#include "base/strict_json.h"
#include "engine/config.h"
#include "vorn.h"

namespace {

using vorn_json::Document;
using vorn_json::member;
using vorn_json::Value;

bool str_is(const Value& v, const char* s) {
    const size_t n = strlen(s);
    return v.GetStringLength() == n && memcmp(v.GetString(), s, n) == 0;
}

// ---- the table of keys -------------------------------------------------------

enum class Group : uint8_t { video, audio, subtitles, general };
constexpr const char* kGroupNames[] = {"video", "audio", "subtitles", "general"};

enum class Kind : uint8_t { int32, int64, flag, choice, text, fixed, name };

// What a present group without a string under a text's key does to the text.
enum class Absent : uint8_t { keep, empty };

// A string a CHOICE key takes, and the value it stores. A null name stands
// for any other string; without one, other strings leave the field as it was.
struct Choice {
    const char* name;
    int32_t value;
};

constexpr Choice kDecoderModeNames[] = {
    {"hardware", 1}, {"hw", 1}, {"software", 2}, {"sw", 2}, {"disabled", 3}, {"off", 3}, {"auto", 0},
};
constexpr Choice kHdrSupportNames[] = {{"always", 1}, {"none", 2}, {nullptr, 0}};
// FFmpeg's scale flag names, in the order of vorn_interpolation.
constexpr Choice kInterpolationNames[] = {
    {"neighbor", VORN_INTERP_NEIGHBOR}, {"fast_bilinear", VORN_INTERP_FAST_BILINEAR},
    {"bilinear", VORN_INTERP_BILINEAR}, {"bicubic", VORN_INTERP_BICUBIC},
    {"area", VORN_INTERP_AREA},         {"lanczos", VORN_INTERP_LANCZOS},
    {"gauss", VORN_INTERP_GAUSS},       {"spline", VORN_INTERP_SPLINE},
};

// In the order of vorn_nested_open.
constexpr Choice kNestedOpenNames[] = {
    {"folder", VORN_NESTED_FOLDER}, {"any", VORN_NESTED_ANY}, {"none", VORN_NESTED_NONE}};

// The keys beyond the original set: written only when they differ from their
// default, so that nothing changes in the text of a host that leaves them.
constexpr size_t kWrittenWhenSet[] = {
    offsetof(vorn_cfg, output_allow_rgb24),
    offsetof(vorn_cfg, output_width),
    offsetof(vorn_cfg, output_height),
    offsetof(vorn_cfg, output_interpolation),
    offsetof(vorn_cfg, nested_open),
    offsetof(vorn_cfg, protocol_whitelist),
    offsetof(vorn_cfg, format_whitelist),
    offsetof(vorn_cfg, max_pixels),
    offsetof(vorn_cfg, max_streams),
    offsetof(vorn_cfg, allow_source_filters),
};

constexpr bool written_when_set(size_t offset) {
    for (const size_t o : kWrittenWhenSet) {
        if (o == offset) return true;
    }
    return false;
}

struct Key {
    Group group;
    const char* name;  // the JSON member name within the group
    Kind kind;
    size_t offset;              // of the field in vorn_cfg
    int64_t integer = 0;        // default of int32, int64, flag and choice
    double real = 0.0;          // default of fixed
    const char* text = "";      // default of text
    int32_t floor = INT32_MIN;  // int32: the least value an accepted text leaves
    std::span<const Choice> choices = {};
    size_t capacity = 0;  // text: bytes of the field, its terminator included
    Absent absent = Absent::keep;
    int decimals = 0;  // fixed: decimals written
    bool when_set = written_when_set(offset);  // left out of the text while it holds its default
};

// The part every row shares; `k` is the kind.
#define ROW(grp, field, key, k) \
    .group = Group::grp, .name = key, .kind = Kind::k, .offset = offsetof(vorn_cfg, field)
#define ROW_INT32(grp, field, key, fallback, least) \
    Key{ROW(grp, field, key, int32), .integer = fallback, .floor = least},
#define ROW_INT64(grp, field, key, fallback) Key{ROW(grp, field, key, int64), .integer = fallback},
#define ROW_FLAG(grp, field, key, fallback) Key{ROW(grp, field, key, flag), .integer = fallback},
#define ROW_CHOICE(grp, field, key, fallback, names) \
    Key{ROW(grp, field, key, choice), .integer = fallback, .choices = names},
#define ROW_TEXT(grp, field, key, fallback, bytes, if_absent)                              \
    Key{ROW(grp, field, key, text), .text = fallback, .capacity = sizeof(vorn_cfg::field), \
        .absent = Absent::if_absent},
#define ROW_FIXED(grp, field, key, fallback, places) \
    Key{ROW(grp, field, key, fixed), .real = fallback, .decimals = places},
#define ROW_NAME(grp, field, key, fallback, names) \
    Key{ROW(grp, field, key, name), .integer = fallback, .choices = names},

constexpr Key kKeys[] = {
    VORN_CFG_KEYS(ROW_INT32, ROW_INT64, ROW_FLAG, ROW_CHOICE, ROW_TEXT, ROW_FIXED, ROW_NAME)};

#undef ROW
#undef ROW_INT32
#undef ROW_INT64
#undef ROW_FLAG
#undef ROW_CHOICE
#undef ROW_TEXT
#undef ROW_FIXED
#undef ROW_NAME

// The writer opens a group where the rows move on to the next one, so each
// group must sit in one run, in the order of Group.
constexpr bool groups_in_order() {
    for (size_t i = 1; i < std::size(kKeys); ++i) {
        if (kKeys[i].group < kKeys[i - 1].group) return false;
    }
    return true;
}
static_assert(groups_in_order(), "the keys of a group must be listed together, groups in order");

const char* group_name(Group g) { return kGroupNames[static_cast<size_t>(g)]; }

template <typename T>
T* field_of(vorn_cfg* c, const Key& k) {
    return reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(c) + k.offset);
}
template <typename T>
const T* field_of(const vorn_cfg* c, const Key& k) {
    return reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(c) + k.offset);
}

// ---- reading one key ---------------------------------------------------------

// Numbers are reals (fraction, exponent, or an integer beyond 64 bits) or
// integers (signed or unsigned 64-bit); StrictFilter::RawNumber sorts them.
bool is_integer(const Value& v) { return v.IsNumber() && !v.IsDouble(); }

uint64_t integer_bits(const Value& v) {
    return v.IsInt64() ? static_cast<uint64_t>(v.GetInt64()) : v.GetUint64();
}

int32_t low32(const Value& v) { return static_cast<int32_t>(static_cast<uint32_t>(integer_bits(v))); }

void read_int32(const Value& v, int32_t* field) {
    if (is_integer(v)) {
        *field = low32(v);
    } else if (v.IsDouble()) {
        *field = 0;
    }
}

void read_choice(const Value& v, std::span<const Choice> choices, int32_t* field) {
    if (!v.IsString()) {
        read_int32(v, field);
        return;
    }
    for (const Choice& choice : choices) {
        if (!choice.name || str_is(v, choice.name)) {
            *field = choice.value;
            return;
        }
    }
}

void read_name(const Value& v, std::span<const Choice> names, int32_t* field) {
    if (!v.IsString()) return;
    for (const Choice& name : names) {
        if (str_is(v, name.name)) {
            *field = name.value;
            return;
        }
    }
}

void read_int64(const Value& v, int64_t* field) {
    if (is_integer(v)) {
        *field = static_cast<int64_t>(integer_bits(v));  // above INT64_MAX wraps
    } else if (v.IsDouble()) {
        *field = 0;
    }
}

void read_flag(const Value& v, int32_t* field) {
    if (v.IsBool()) *field = v.GetBool() ? 1 : 0;
}

void read_real(const Value& v, double* field) {
    if (v.IsDouble()) {
        *field = v.GetDouble();
    } else if (is_integer(v)) {
        *field = 0.0;
    }
}

// `v` is the key's value in a present group, null when the group lacks it.
// Strings too long for their field are cut before the character that does
// not fit whole, so the field (and the text written from it) stays UTF-8.
void read_text(const Value* v, Absent absent, char* dst, size_t cap) {
    if (v && v->IsString()) {
        const size_t n = vorn_utf8_cut(v->GetString(), v->GetStringLength(), cap - 1);
        memcpy(dst, v->GetString(), n);
        dst[n] = '\0';
    } else if (absent == Absent::empty) {
        vorn_copy_text(dst, cap, "");
    }
}

// Reads key `k` of the present group `g` onto *c.
void read_key(const Key& k, const Value* g, vorn_cfg* c) {
    const Value* v = member(g, k.name);
    if (k.kind == Kind::text) {
        read_text(v, k.absent, field_of<char>(c, k), k.capacity);
        return;
    }
    if (!v) return;
    switch (k.kind) {
        case Kind::int32:
            read_int32(*v, field_of<int32_t>(c, k));
            break;
        case Kind::choice:
            read_choice(*v, k.choices, field_of<int32_t>(c, k));
            break;
        case Kind::name:
            read_name(*v, k.choices, field_of<int32_t>(c, k));
            break;
        case Kind::int64:
            read_int64(*v, field_of<int64_t>(c, k));
            break;
        case Kind::flag:
            read_flag(*v, field_of<int32_t>(c, k));
            break;
        case Kind::fixed:
            read_real(*v, field_of<double>(c, k));
            break;
        case Kind::text:
            break;
    }
}

const Value* group(const Value& root, const char* name) {
    const Value* g = member(&root, name);
    return g && g->IsObject() ? g : nullptr;
}

}  // namespace

void vorn_cfg_defaults(vorn_cfg* c) {
    memset(c, 0, sizeof *c);
    for (const Key& k : kKeys) {
        switch (k.kind) {
            case Kind::int32:
            case Kind::flag:
            case Kind::choice:
            case Kind::name:
                *field_of<int32_t>(c, k) = static_cast<int32_t>(k.integer);
                break;
            case Kind::int64:
                *field_of<int64_t>(c, k) = k.integer;
                break;
            case Kind::text:
                vorn_copy_text(field_of<char>(c, k), k.capacity, k.text);
                break;
            case Kind::fixed:
                *field_of<double>(c, k) = k.real;
                break;
        }
    }
}

static int read_document(vorn_cfg* cfg, const char* text) {
    Document doc;
    if (!vorn_json::parse_strict(doc, text) || !doc.IsObject()) return VORN_E_INVALID;

    const Value* groups[std::size(kGroupNames)];
    for (size_t i = 0; i < std::size(kGroupNames); ++i) groups[i] = group(doc, kGroupNames[i]);

    // Work on a copy so that the record changes all at once or not at all.
    vorn_cfg c = *cfg;
    for (const Key& k : kKeys) {
        if (const Value* g = groups[static_cast<size_t>(k.group)]) read_key(k, g, &c);
        // The floors hold after every accepted text, read or not.
        if (k.kind == Kind::int32) {
            int32_t* v = field_of<int32_t>(&c, k);
            if (*v < k.floor) *v = k.floor;
        }
    }
    *cfg = c;
    return VORN_OK;
}

int vorn_cfg_parse(vorn_cfg* cfg, const char* text) {
    if (!text || !*text) return VORN_OK;
    try {
        return read_document(cfg, text);
    } catch (const std::bad_alloc&) {
        return VORN_E_NOMEM;
    }
}

namespace {

void put_key(vorn_buf* b, const char* key) {
    vorn_buf_puts(b, "\"");
    vorn_buf_puts(b, key);
    vorn_buf_puts(b, "\":");
}
void put_int(vorn_buf* b, int64_t v) {
    char text[24];
    const auto r = std::to_chars(text, text + sizeof text, v);
    vorn_buf_put(b, text, static_cast<size_t>(r.ptr - text));
}
// printf's "%.Nf" is written in the host's locale, which may use a decimal
// comma and so break the JSON; to_chars gives the same digits in the C locale.
void put_fixed(vorn_buf* b, double v, int decimals) {
    char text[400];  // room for the largest double with its fraction
    const auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, decimals);
    if (r.ec == std::errc()) vorn_buf_put(b, text, static_cast<size_t>(r.ptr - text));
}

// A value outside the list (only a record set by hand holds one) is written
// as the default's name, which is what the engine uses for it.
void put_name(vorn_buf* b, const Key& k, int32_t v) {
    const Choice* fallback = nullptr;
    for (const Choice& name : k.choices) {
        if (name.value == v) {
            json_escape(b, name.name);
            return;
        }
        if (name.value == k.integer) fallback = &name;
    }
    if (fallback) json_escape(b, fallback->name);
}

void put_value(vorn_buf* b, const Key& k, const vorn_cfg* c) {
    switch (k.kind) {
        case Kind::int32:
        case Kind::choice:
            put_int(b, *field_of<int32_t>(c, k));
            break;
        case Kind::int64:
            put_int(b, *field_of<int64_t>(c, k));
            break;
        case Kind::flag:
            vorn_buf_puts(b, *field_of<int32_t>(c, k) ? "true" : "false");
            break;
        case Kind::text:
            json_escape(b, field_of<char>(c, k));
            break;
        case Kind::fixed:
            put_fixed(b, *field_of<double>(c, k), k.decimals);
            break;
        case Kind::name:
            put_name(b, k, *field_of<int32_t>(c, k));
            break;
    }
}

// True when the field holds the key's default (the kinds of the keys
// written only when set).
bool holds_default(const Key& k, const vorn_cfg* c) {
    switch (k.kind) {
        case Kind::int32:
        case Kind::flag:
        case Kind::choice:
        case Kind::name:
            return *field_of<int32_t>(c, k) == k.integer;
        case Kind::int64:
            return *field_of<int64_t>(c, k) == k.integer;
        case Kind::text:
            return strcmp(field_of<char>(c, k), k.text) == 0;
        case Kind::fixed:
            return *field_of<double>(c, k) == k.real;
    }
    return false;
}

}  // namespace

void vorn_cfg_to_json(const vorn_cfg* c, vorn_buf* b) {
    const Key* previous = nullptr;
    for (const Key& k : kKeys) {
        if (k.when_set && holds_default(k, c)) continue;
        if (!previous || k.group != previous->group) {
            vorn_buf_puts(b, previous ? "}," : "{");
            put_key(b, group_name(k.group));
            vorn_buf_puts(b, "{");
        } else {
            vorn_buf_puts(b, ",");
        }
        put_key(b, k.name);
        put_value(b, k, c);
        previous = &k;
    }
    vorn_buf_puts(b, "}}");
}
