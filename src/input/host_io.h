// The operation deadline and the I/O contexts over a host's callbacks.
#pragma once

#include <cstdint>

#include "base/visibility.h"
#include "engine/engine_record.h"

VORN_INTERNAL int vorn_deadline_hit(const vorn_engine* e);
VORN_INTERNAL void vorn_arm_deadline(vorn_engine* e);
// FFmpeg's read and seek over a vorn_host_source (the opaque), answering in
// FFmpeg error codes: a read past the deadline is ETIMEDOUT, a host's 0 the
// end of data, and a host that claims more bytes than it was asked for fails.
VORN_INTERNAL int vorn_host_read(void* opaque, uint8_t* buffer, int size);
VORN_INTERNAL int64_t vorn_host_seek(void* opaque, int64_t offset, int whence);
// The interrupt FFmpeg asks while it reads for an engine (the opaque): the
// host's interrupt, else the engine's deadline.
VORN_INTERNAL int io_interrupt_shim(void* opaque);

// An I/O context over `source`, with a fresh buffer of `buffer_size` bytes.
// When the host has no seek of its own the context is marked not seekable:
// FFmpeg then reads such a source forward (a faststart MP4 or Matroska
// through a pipe) instead of trying to seek to each sample, while the size
// query still reaches the host. Null when memory runs out.
VORN_INTERNAL AVIOContext* vorn_host_avio(int buffer_size, vorn_host_source* source);
// Releases an I/O context made by vorn_host_avio with its current buffer
// (FFmpeg may have replaced the one given at creation); *avio becomes null.
VORN_INTERNAL void vorn_host_avio_free(AVIOContext** avio);
// Gives the demuxer of a callback source no way to open nested resources:
// the bytes of such a source are data, and a playlist or concat list inside
// them must not make FFmpeg open files or URLs. False when memory runs out.
VORN_INTERNAL bool vorn_refuse_nested(AVFormatContext* fmt);

// What the demuxer of a path source (a playlist, a manifest, a concat
// script) may open besides the source, by the configuration's
// "nested_open": files in the source's own folder or below it, FFmpeg's own
// rules, or nothing. A source named by a URL of another protocol keeps
// FFmpeg's rules for its own family. A refused open records its reason on
// the engine (VORN_E_IO) and fails with EPERM. Set on the engine's format
// context before avformat_open_input.
VORN_INTERNAL void vorn_guard_nested(vorn_engine* e, AVFormatContext* fmt, const char* source);
// The demuxers a path source may be probed as under that rule, from the
// host's `list` ("" for every demuxer): FFmpeg's DASH demuxer opens its
// segments past the context's opener (its protocol list still holds), so
// the folder rule cannot see them and it is left out unless nested opens
// follow FFmpeg's own rules. A callback source (null `source`) opens no
// part at all, so it is never probed as DASH either. *formats: the list
// (av_free it), null for every demuxer. False when memory ran out.
VORN_INTERNAL bool vorn_nested_formats(const vorn_engine* e, const char* source, const char* list,
                                       char** formats);
// The engine's limits on a source as FFmpeg's own options, so that they hold
// for every nested open too: the protocol list (path sources), the demuxers
// that may probe it (vorn_nested_formats), the stream count, and concat's
// own check of the names in its script unless nested opens follow FFmpeg's
// rules. `source` is null for bytes read through callbacks. Empty and 0
// leave FFmpeg's defaults. Every source the engine opens (the main one, the
// second look at a growing one, an external track) gets the same. False
// when memory ran out: the open then fails rather than go without a limit.
// Checks the parts a local concat script names before FFmpeg opens any.
// Under the "folder" rule: its demuxer opens them through contexts of its
// own, past the engine's opener, and its own check looks at the names only,
// so a link in the folder that leads out would be read; false (the reason
// recorded on the engine, as for a refused nested open) when a part lies
// outside the script's folder. In every mode that opens parts: a part that
// is a concat script (the script itself among them) is refused the same way
// (FFmpeg 5.1's demuxer opens such a part inside itself without end), and a
// part that does not open (missing, not media, a URL) marks the source as
// one that must not seek (the demuxer reads through a null context when a
// seek lands in a part that failed). True for anything that is not such a
// script.
VORN_INTERNAL bool vorn_check_concat_parts(vorn_engine* e, const char* source);
// True when the HLS playlist read through `fmt->pb` is both a master
// playlist (#EXT-X-STREAM-INF) and a media playlist (#EXTINF), which HLS
// does not allow: FFmpeg 5.1's demuxer then reads a variant it never opened
// through a null context. Reads the text again from its start (up to 4 MiB;
// a source that cannot go back answers false).
VORN_INTERNAL bool vorn_hls_is_mixed(AVFormatContext* fmt);
VORN_INTERNAL bool vorn_source_options(const vorn_engine* e, const char* source, AVDictionary** options);
