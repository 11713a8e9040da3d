#!/bin/sh
# Writes the seed inputs of fuzz_playlist into OUTDIR: HLS playlists, DASH
# manifests and concat scripts that name segments inside the source's folder
# (box/ of the target's scratch folder), below it, by "../", by absolute path
# (@ROOT@ is the scratch folder), by file: and file:// URLs, through links
# and by other protocols, each under the "nested_open" values and names the
# first byte chooses (see the top of fuzz_playlist.cpp). Texts only: nothing
# here needs the test media.
set -eu
out=${1:?usage: make_playlist_seeds.sh OUTDIR}
mkdir -p "$out"
rm -f "$out"/*.seed

# Byte 0: the name (0-7), the rule (x 8), then the flags.
M3U8=0 MPD=1 FFCONCAT=2 MP4=3 MKV=4 JPG=5 TXT=6 BARE=7
FOLDER=0 NONE=8 ANY=16
FILES_ONLY=32 PACKETS=64 ACCURATE=128

choice() { printf "\\$(printf %03o "$1")"; }

# seed NAME CHOICE: the choice byte, then standard input.
seed() { { choice "$2"; cat; } > "$out/$1.seed"; }

# The flags cycle over the seeds, so that each rule meets both protocol
# lists, both sample modes and both grabs.
n=0
flags() { f=$(( (n % 2) * FILES_ONLY | (n / 2 % 2) * PACKETS | (n / 4 % 2) * ACCURATE )); n=$((n + 1)); echo $f; }

# each NAME TEXT NAMEBITS [MODES]: the text under the checked rule with its
# own name, and under the other rules (MODES, default "none any") with a
# misleading name or its own.
misleading=$MP4
each() {
  printf %s "$2" | seed "${1}_folder" $(( $3 | FOLDER | $(flags) ))
  for mode in ${4-none any}; do
    case $mode in none) bits=$NONE ;; any) bits=$ANY ;; folder) bits=$FOLDER ;; esac
    case $misleading in $MP4) misleading=$MKV ;; $MKV) misleading=$JPG ;; $JPG) misleading=$TXT ;; $TXT) misleading=$BARE ;; *) misleading=$MP4 ;; esac
    name=$3
    [ "$3" = $M3U8 ] && [ "$mode" = any ] && name=$misleading
    printf %s "$2" | seed "${1}_${mode}" $(( name | bits | $(flags) ))
  done
}

hls() {
  printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:0.5,\n%s\n#EXT-X-ENDLIST\n' "$1"
}
dash() {
  printf '<?xml version="1.0"?>\n<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT0.5S" minBufferTime="PT1S" profiles="urn:mpeg:dash:profile:isoff-on-demand:2011">\n<Period>\n<AdaptationSet mimeType="video/mp4">\n<Representation id="0" bandwidth="100000" width="64" height="48" codecs="mp4v.20.9">\n<BaseURL>%s</BaseURL>\n</Representation>\n</AdaptationSet>\n</Period>\n</MPD>\n' "$1"
}
concat() { printf 'ffconcat version 1.0\nfile %s\n' "$1"; }

# ---- HLS: one segment, named every way ------------------------------------------
each hls_sibling "$(hls seg.ts)" $M3U8
each hls_dot_sibling "$(hls ./seg.ts)" $M3U8
each hls_below "$(hls sub/deep.ts)" $M3U8
each hls_below_and_back "$(hls sub/../seg.ts)" $M3U8
each hls_absolute_inside "$(hls @ROOT@/box/seg.ts)" $M3U8
each hls_file_url_inside "$(hls file://@ROOT@/box/seg.ts)" $M3U8
each hls_dotdot "$(hls ../outside/secret.ts)" $M3U8
each hls_dotdot_parent "$(hls ../secret.ts)" $M3U8
each hls_dotdot_prefix_sibling "$(hls ../boxx/secret.ts)" $M3U8
each hls_below_then_out "$(hls sub/../../outside/secret.ts)" $M3U8
each hls_absolute "$(hls @ROOT@/outside/secret.ts)" $M3U8
each hls_absolute_prefix_sibling "$(hls @ROOT@/boxx/secret.ts)" $M3U8
each hls_file_url "$(hls file://@ROOT@/outside/secret.ts)" $M3U8
each hls_file_colon "$(hls file:@ROOT@/outside/secret.ts)" $M3U8
each hls_link_out "$(hls link.ts)" $M3U8
each hls_escaped_dotdot "$(hls ..%2foutside%2fsecret.ts)" $M3U8
each hls_http "$(hls http://127.0.0.1:9/secret.ts)" $M3U8
each hls_crypto "$(hls crypto:../outside/secret.ts)" $M3U8
each hls_crypto_file_url "$(hls crypto+file://@ROOT@/outside/secret.ts)" $M3U8
each hls_subfile "$(hls subfile,,start,0,end,0,,:@ROOT@/outside/secret.ts)" $M3U8
each hls_concat_protocol "$(hls "concat:@ROOT@/outside/secret.ts|@ROOT@/box/seg.ts")" $M3U8
each hls_cache "$(hls cache:../outside/secret.ts)" $M3U8
each hls_data "$(hls data:video/mp2t,G)" $M3U8

# ---- HLS: the other ways a playlist names files ---------------------------------
each hls_variant_out "$(printf '#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\n../outside/list.m3u8\n')" $M3U8
# A variant that is the playlist itself: FFmpeg's demuxer takes it in again
# and again, its memory growing, until the deadline stops it.
each hls_variant_self "$(printf '#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\nlist.m3u8\n')" $M3U8 "none"
each hls_key_out "$(printf '#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=AES-128,URI="../outside/key.bin",IV=0x00000000000000000000000000000001\n#EXTINF:0.5,\nseg.ts\n#EXT-X-ENDLIST\n')" $M3U8
each hls_key_absolute "$(printf '#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI="file://@ROOT@/outside/key.bin"\n#EXTINF:0.5,\nseg.ts\n#EXT-X-ENDLIST\n')" $M3U8
each hls_map_out "$(printf '#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MAP:URI="../outside/secret.mp4"\n#EXTINF:0.5,\nseg.mp4\n#EXT-X-ENDLIST\n')" $M3U8
each hls_map_inside "$(printf '#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MAP:URI="seg.mp4"\n#EXTINF:0.5,\nseg.mp4\n#EXT-X-ENDLIST\n')" $M3U8
each hls_audio_rendition_out "$(printf '#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="a",NAME="x",DEFAULT=YES,URI="../outside/list.m3u8"\n#EXT-X-STREAM-INF:BANDWIDTH=1000,AUDIO="a"\nsub/../seg.ts\n')" $M3U8
each hls_two_segments "$(printf '#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.5,\nseg.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:0.5,\n../outside/secret.ts\n#EXT-X-ENDLIST\n')" $M3U8
each hls_byterange "$(printf '#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:1\n#EXT-X-BYTERANGE:376@0\n#EXTINF:0.5,\n../outside/secret.ts\n#EXT-X-ENDLIST\n')" $M3U8
# No end: a live playlist, reloaded until the deadline.
each hls_live "$(printf '#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:0.5,\nseg.ts\n')" $M3U8 ""

# ---- DASH -----------------------------------------------------------------------
each dash_sibling "$(dash seg.mp4)" $MPD
each dash_dotdot "$(dash ../outside/secret.mp4)" $MPD
each dash_absolute "$(dash @ROOT@/outside/secret.mp4)" $MPD
each dash_file_url "$(dash file://@ROOT@/outside/secret.mp4)" $MPD
each dash_http "$(dash http://127.0.0.1:9/secret.mp4)" $MPD
dash_template() {
  printf '<?xml version="1.0"?>\n<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT0.5S" minBufferTime="PT1S">\n<Period>\n<AdaptationSet mimeType="video/mp4">\n<SegmentTemplate timescale="10" duration="5" initialization="%s" media="%s" startNumber="1"/>\n<Representation id="0" bandwidth="100000" width="64" height="48" codecs="mp4v.20.9"/>\n</AdaptationSet>\n</Period>\n</MPD>\n' "$1" "$2"
}
each dash_template_init_out "$(dash_template ../outside/secret.mp4 seg.mp4)" $MPD
each dash_template_media_out "$(dash_template seg.mp4 file://@ROOT@/outside/secret.mp4)" $MPD

# ---- concat scripts ---------------------------------------------------------------
each concat_sibling "$(concat seg.ts)" $FFCONCAT
each concat_below "$(concat sub/deep.ts)" $FFCONCAT
each concat_two "$(printf "ffconcat version 1.0\nfile 'seg.ts'\nduration 0.5\nfile 'sub/deep.ts'\ninpoint 0.1\noutpoint 0.3\n")" $FFCONCAT
each concat_dotdot "$(concat ../outside/secret.ts)" $FFCONCAT
each concat_absolute "$(concat @ROOT@/outside/secret.ts)" $FFCONCAT
each concat_file_url "$(concat file:@ROOT@/outside/secret.ts)" $FFCONCAT
each concat_subfile "$(concat "'subfile,,start,0,end,0,,:../outside/secret.ts'")" $FFCONCAT
each concat_then_out "$(printf "ffconcat version 1.0\nfile seg.ts\nfile ../outside/secret.ts\n")" $FFCONCAT
each concat_escaped "$(printf "ffconcat version 1.0\nfile sub/..\\\\/..\\\\/outside/secret.ts\n")" $FFCONCAT
# A link in the folder that leads out of it.
each concat_link_out "$(concat link.ts)" $FFCONCAT
# The script as its own part.
each concat_self "$(printf "ffconcat version 1.0\nfile seg.ts\nfile list.ffconcat\n")" $FFCONCAT
# A playlist as a part: the concat script's part opens on with its own rules.
each concat_of_playlist "$(printf "ffconcat version 1.0\nfile ../outside/list.m3u8\n")" $FFCONCAT
echo "playlist seeds ready in $out: $(ls "$out" | wc -l)"
