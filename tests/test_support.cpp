/*
 * Serves a byte vector to the engine through static callbacks, and asks FFmpeg's command-line
 * tools for reference answers. The callbacks get their MemSource back from the user pointer; read
 * and seek share its position, and each callback counts its calls so that a test can check them.
 * The stream choice runs ffprobe for the kind of each stream, then ffmpeg for its mapping log, and
 * joins the two by stream index.
 */
#include "test_support.h"

#include <rapidjson/document.h>

#include <chrono>
#include <thread>

namespace vt {

int32_t MemSource::read(void* u, uint8_t* buf, int32_t size) {
    auto* m = static_cast<MemSource*>(u);
    const int n = m->reads++;
    // The count starts at 0, so fail_reads = 2 fails reads 0 and 1 and lets the third through. A
    // failed read leaves the position alone and never sleeps.
    if (n < m->fail_reads) return -1;
    if (n == m->sleep_on_read || m->sleep_on_read == -2) std::this_thread::sleep_for(std::chrono::milliseconds(m->sleep_ms));
    // Negative after a seek past the end, which seek accepts; the read then gives 0 bytes.
    const int64_t left = static_cast<int64_t>(m->bytes.size()) - m->pos;
    const int32_t k = static_cast<int32_t>(std::min<int64_t>(size, left < 0 ? 0 : left));
    if (k > 0) memcpy(buf, m->bytes.data() + m->pos, static_cast<size_t>(k));
    m->pos += k;
    m->delivered += k;
    return k;
}

int64_t MemSource::seek(void* u, int64_t off, int32_t whence) {
    auto* m = static_cast<MemSource*>(u);
    m->seeks++;
    m->last_whence = whence;
    const int64_t size = static_cast<int64_t>(m->bytes.size());
    // An unknown whence becomes -1 and is refused like a negative target, with the position
    // unchanged.
    int64_t to = whence == 0 ? off : whence == 1 ? m->pos + off : whence == 2 ? size + off : -1;
    if (to < 0) return -1;
    m->pos = to;
    return to;
}

int64_t MemSource::size_cb(void* u) {
    auto* m = static_cast<MemSource*>(u);
    m->sizes++;
    return static_cast<int64_t>(m->bytes.size());
}

int32_t MemSource::interrupt(void* u) {
    auto* m = static_cast<MemSource*>(u);
    m->interrupts++;
    return m->interrupt_answer;
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    // A shell that can't be started looks like a command that printed nothing.
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

::testing::AssertionResult ffmpeg_default_choice(const std::string& path, ToolChoice* choice) {
    *choice = {};
    // Error text joins the output, so a failure message can show it.
    const std::string probe_text =
        run("ffprobe -v error -show_entries stream=index,codec_type -of json " + quoted(path) + " 2>&1");
    rapidjson::Document probe;
    probe.Parse(probe_text.c_str());
    if (probe.HasParseError() || !probe.IsObject() || !probe.HasMember("streams") || !probe["streams"].IsArray())
        return ::testing::AssertionFailure() << "ffprobe gave no stream list: " << probe_text;
    std::map<int, std::string> kinds;
    for (const auto& s : probe["streams"].GetArray()) kinds[s["index"].GetInt()] = s["codec_type"].GetString();

    // Copying keeps the run short; the tool chooses its streams before it
    // looks at codecs.
    const std::string log = run("ffmpeg -nostdin -hide_banner -i " + quoted(path) + " -c copy -f null - 2>&1");
    const size_t at = log.find("Stream mapping:\n");
    if (at == std::string::npos) return ::testing::AssertionFailure() << "ffmpeg logged no stream mapping: " << log;
    // "  Stream #0:1 -> #0:1 (copy)", one line per output stream.
    const std::string prefix = "  Stream #0:";
    // The search text ends in a newline, so this find always succeeds.
    size_t line = log.find('\n', at) + 1;
    while (log.compare(line, prefix.size(), prefix) == 0) {
        // Parsing stops at the first non-digit: "1 -> #0:1" gives 1.
        const int index = std::atoi(log.c_str() + line + prefix.size());
        const std::string& kind = kinds[index];
        // The first mapped stream of a kind wins.
        if (kind == "video" && choice->video < 0) choice->video = index;
        if (kind == "audio" && choice->audio < 0) choice->audio = index;
        const size_t end = log.find('\n', line);
        if (end == std::string::npos) break;
        line = end + 1;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace vt
