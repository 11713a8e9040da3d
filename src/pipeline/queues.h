// Demuxing into bounded per-stream packet queues, and the packets the
// engine reuses. Results are VORN codes; every failure is recorded in the
// engine's error slot where it happens.
#pragma once

#include <cstdint>

#include "base/visibility.h"
#include "engine/engine_record.h"

// One demux step: VORN_OK a packet was read (queued or dropped), VORN_EOF no
// packet (end of input or a read error), VORN_E_TRANSPORT past the deadline,
// VORN_E_NOMEM.
VORN_INTERNAL int vorn_demux_one(vorn_engine* e);
// The stream's next packet, which the caller then owns: VORN_OK with *out
// set, VORN_EOF with *out null when none is available now, or a failure.
VORN_INTERNAL int vorn_pull_packet(vorn_engine* e, vorn_stream* s, AVPacket** out);
// Whether the stream has packets queued or still to come: false once the
// input has ended for it and its queue is empty, and once a cover picture
// has handed out its one packet (until a flush); a cover picture not handed
// out yet comes also after the end of the input.
VORN_INTERNAL bool vorn_stream_has_packets_to_come(const vorn_stream* s);
// The most packets the stream's queue takes: the configuration's
// queue_max_packets, or more where the other selected streams' decoders hold
// a longer span of input before their output comes out (frame threads plus
// reorder delay): the demuxer runs that far ahead of what the host has taken,
// and this stream must hold what it reads on the way. During a sample pull
// or the host's seek, the queue of a stream the host plays may pass it
// within the queue budget (vorn.h, "Queues").
VORN_INTERNAL int32_t vorn_queue_bound(const vorn_engine* e, const vorn_stream* s);
// The queue budget, a player's demuxer cache: how far the queues of the
// streams the host plays may pass their bounds. Containers that interleave
// by the page or by the chunk (Ogg, AVI, MP4 muxed with a large window) put
// a second or two of one stream before the other's; a file that holds one
// picture and then only sound must not make the engine keep all of it.
inline constexpr double kQueueBudgetSeconds = 10.0;       // of one queue, its head to its newest packet
inline constexpr int64_t kQueueBudgetBytes = 64LL << 20;  // of packet data, every queue of the engine
inline constexpr int32_t kQueueBudgetPackets = 4096;      // of one queue, whatever its times say
// True when a demux step now could lose a packet the host will want: it has
// pulled video or audio samples, and a selected video or audio stream that
// has not ended would refuse one. Subtitle calls read ahead only while this
// is false.
VORN_INTERNAL bool vorn_queues_would_drop(const vorn_engine* e);
// As vorn_pull_packet, for a subtitle call: before each demux step it checks
// vorn_queues_would_drop and answers VORN_EOF (nothing now) when it is true.
VORN_INTERNAL int vorn_pull_packet_guarded(vorn_engine* e, vorn_stream* s, AVPacket** out);
// A blank packet, reused from the engine's spares when there is one.
VORN_INTERNAL AVPacket* vorn_packet_new(vorn_engine* e);
// Unreferences a packet and keeps its shell for reuse (or frees it when
// enough are kept); *p becomes null.
VORN_INTERNAL void vorn_packet_recycle(vorn_engine* e, AVPacket** p);
// Frees the kept shells.
VORN_INTERNAL void vorn_packet_spares_free(vorn_engine* e);
