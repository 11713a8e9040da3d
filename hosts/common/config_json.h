// Configuration texts the hosts hand the engine: built member by member
// with a JSON writer, and joined with the user's text without taking it
// apart as a string, so a quote or a backslash in a value is escaped in one
// place and a user's text is never cut at the wrong brace.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hosts {

// {"GROUP":{"KEY":VALUE,...},...}, groups and keys in the order given; a
// group named twice in a row takes both sets of keys.
class ConfigText {
  public:
    // The group the next keys go into.
    ConfigText& group(std::string_view name);
    ConfigText& set_bool(std::string_view key, bool value);
    ConfigText& set_int(std::string_view key, int64_t value);
    ConfigText& set_string(std::string_view key, std::string_view value);

    // The text, or nothing when a key or string value is not UTF-8 (no
    // JSON can carry it, and the engine would refuse the whole text).
    std::optional<std::string> text() const;

  private:
    struct Member {
        enum class Kind { kBool, kInt, kString } kind;
        std::string key;
        int64_t number = 0;  // kBool: 0 or 1
        std::string string;
    };
    struct Group {
        std::string name;
        std::vector<Member> members;
    };
    Member& add(std::string_view key, Member::Kind kind);
    std::vector<Group> groups_;
};

// One object with the members of each text in turn, each text a JSON object
// as strict as the engine reads (valid UTF-8, nothing after the value).
// Members keep their order and duplicates, numbers keep their digits: the
// engine reads the joined text as it would read the texts one after the
// other. Nothing when a text is not such an object.
std::optional<std::string> join_config_objects(std::initializer_list<std::string_view> texts);

}  // namespace hosts
