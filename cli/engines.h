// Opening engines the way every subcommand does, the checks that follow an
// open, and the engine calls that play and seek share.
#pragma once

#include <vorn.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

// Closes the engine on scope exit. The record itself is never freed (the
// library keeps it readable for the life of the process), so the tool keeps
// every record it closed reachable until it exits, as a long-lived host
// would hold on to its handles.
struct EngineCloser {
    void operator()(vorn_engine* e) const noexcept;
};
using EnginePtr = std::unique_ptr<vorn_engine, EngineCloser>;

// The configuration text an engine of this run opens with: `config_json` as
// it is, or after --untrusted the preset VORN_CONFIG_UNTRUSTED with the
// user's groups read after it (a key the user gives wins). A user text that
// is not an object is dropped for the preset alone, never the other way.
std::string open_config(const char* config_json);

// Opens `path` with open_config(config_json), or prints "vorn: cannot open PATH: REASON" and answers null.
EnginePtr open_media(const char* path, const char* config_json);

// Opens standard input (with open_config(config_json)) as a source that cannot seek (a pipe or a file
// alike), or prints "vorn: cannot open standard input: ..." and answers null.
EnginePtr open_stdin(const char* config_json);

// An open keeps the defaults silently when its configuration text is not
// JSON; applying the text once more (which changes nothing when it did parse)
// tells the user instead. Prints the error and answers false for a bad text.
bool is_config_accepted(vorn_engine* e, const char* json);

// A read-only byte range served through the host I/O callbacks.
struct MemorySource {
    const uint8_t* data;
    int64_t size;
    int64_t position;
};

// The callback table over `source`, which must outlive the engine opened
// with it.
vorn_io memory_io(MemorySource* source);

// The user's configuration text with the groups of the object `ours_json`
// ({"general":{...}}) added as its last members. The engine takes the
// first group of a name, so a group of the user's own comes first and wins,
// whatever else it sets. A text that is not an object goes on unchanged (the
// check of the user's text reports it).
std::string config_with(const char* user_json, const std::string& ours_json);

// The configuration play and seek open with: the user's text as it is; with
// `is_decoding` false (play --packets) the groups of probe_config() added.
std::string play_config(const char* user_json, bool is_decoding = true);

// The configuration of the commands that decode neither video nor audio
// (info, open, play --packets, subs): one decoder thread for each, so that
// opening does not set up a frame thread per core in every decoder, which
// makes the open and close of a small file three to four times slower.
std::string probe_config(const char* user_json);

// The configuration subs opens with: probe_config(), as subs never decodes
// video or audio.
std::string subs_config(const char* user_json);

// The failure of a pull, in the engine's words when it recorded some.
std::string pull_failure(vorn_engine* e, int rc);

// One seek, accurate or fast, in the engine's words when it fails.
int seek_engine(vorn_engine* e, int64_t ticks, bool is_fast, int64_t* position);

// Switches the streams to compressed packets. Prints the failure, under
// `command`, and answers false.
bool use_packets(vorn_engine* e, const char* command, std::span<const int> indices);
