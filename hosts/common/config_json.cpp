/*
 * Builds JSON configuration text in two ways, both ending in a RapidJSON writer that refuses
 * invalid UTF-8. ConfigText collects named groups of typed members in call order and serializes
 * them only when text() is called. join_config_objects instead streams finished JSON objects
 * through MemberCopier, which drops each one's outer braces so that their members land in one
 * shared object. Either way a failure gives nullopt, not partial text.
 */
#include "common/config_json.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace hosts {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                 rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>;

// The engine's own reading: strict UTF-8, no depth limit from the stack.
// Numbers come as their text, so a copy keeps every digit the user wrote.
constexpr unsigned kStrictParseFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag |
                                       rapidjson::kParseFullPrecisionFlag | rapidjson::kParseNumbersAsStringsFlag;

// Copies the members of one top-level object into `writer`, which has that
// object open already: every event but the outer object's own start and end.
class MemberCopier : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, MemberCopier> {
  public:
    explicit MemberCopier(Writer& writer) : writer_(writer) {}

    bool Null() { return is_inside() && writer_.Null(); }
    bool Bool(bool value) { return is_inside() && writer_.Bool(value); }
    // Writes the digits through as they came, so 1.50 stays 1.50 instead of passing through a
    // double.
    bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
        return is_inside() && writer_.RawValue(text, length, rapidjson::kNumberType);
    }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        return is_inside() && writer_.String(text, length);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool) { return writer_.Key(text, length); }
    // Only the outermost object is swallowed, since the writer has its counterpart open. For
    // {"a":{"b":1}} depth goes 0 to 1 silently, then 1 to 2 with a brace written for "a".
    bool StartObject() {
        if (depth_++ == 0) return true;
        return writer_.StartObject();
    }
    // Mirrors StartObject: the end that brings depth back to 0 writes nothing, because the shared
    // object must stay open for the next text.
    bool EndObject(rapidjson::SizeType) { return --depth_ == 0 || writer_.EndObject(); }
    // An array at the top level raises depth to 1 and returns false, which ends the parse; one
    // inside the object sees at least 2.
    bool StartArray() {
        ++depth_;
        return depth_ > 1 && writer_.StartArray();
    }
    bool EndArray(rapidjson::SizeType) {
        --depth_;
        return writer_.EndArray();
    }

  private:
    // A top-level value that is not an object stops the reading.
    bool is_inside() const { return depth_ > 0; }

    Writer& writer_;
    int depth_ = 0;
};

}  // namespace

// Later setters add to this group. A repeated name starts a second group with the same key; the
// two are not merged.
ConfigText& ConfigText::group(std::string_view name) {
    groups_.push_back({std::string(name), {}});
    return *this;
}

// A setter called before any group() puts its member in a group with an empty name. The returned
// reference holds only until the next add, as the vector may reallocate.
ConfigText::Member& ConfigText::add(std::string_view key, Member::Kind kind) {
    if (groups_.empty()) groups_.push_back({});
    return groups_.back().members.emplace_back(Member{kind, std::string(key), 0, {}});
}

ConfigText& ConfigText::set_bool(std::string_view key, bool value) {
    add(key, Member::Kind::kBool).number = value ? 1 : 0;
    return *this;
}

ConfigText& ConfigText::set_int(std::string_view key, int64_t value) {
    add(key, Member::Kind::kInt).number = value;
    return *this;
}

ConfigText& ConfigText::set_string(std::string_view key, std::string_view value) {
    add(key, Member::Kind::kString).string = value;
    return *this;
}

// Once a write fails, is_ok short-circuits every later one.
std::optional<std::string> ConfigText::text() const {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    bool is_ok = writer.StartObject();
    for (const Group& g : groups_) {
        is_ok = is_ok && writer.Key(g.name.data(), static_cast<rapidjson::SizeType>(g.name.size())) &&
                writer.StartObject();
        for (const Member& m : g.members) {
            is_ok = is_ok && writer.Key(m.key.data(), static_cast<rapidjson::SizeType>(m.key.size()));
            switch (m.kind) {
                case Member::Kind::kBool:
                    is_ok = is_ok && writer.Bool(m.number != 0);
                    break;
                case Member::Kind::kInt:
                    is_ok = is_ok && writer.Int64(m.number);
                    break;
                case Member::Kind::kString:
                    is_ok = is_ok && writer.String(m.string.data(), static_cast<rapidjson::SizeType>(m.string.size()));
                    break;
            }
        }
        is_ok = is_ok && writer.EndObject();
    }
    is_ok = is_ok && writer.EndObject();
    if (!is_ok) return std::nullopt;
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Joining {"a":1} and {"b":2} gives {"a":1,"b":2}. Keys found in several texts are all written, in
// argument order; an empty list gives {}.
std::optional<std::string> join_config_objects(std::initializer_list<std::string_view> texts) {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    for (const std::string_view text : texts) {
        rapidjson::MemoryStream stream(text.data(), text.size());
        MemberCopier copier(writer);
        rapidjson::Reader reader;
        // Empty text, a syntax error, content after the object or a root that is not an object all
        // fail the whole join.
        if (!reader.Parse<kStrictParseFlags>(stream, copier)) return std::nullopt;
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace hosts
