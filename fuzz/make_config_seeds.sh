#!/bin/sh
# Writes the configuration seeds that are not text into OUTDIR: invalid
# UTF-8 inside strings and keys, a text that ends inside a UTF-8 sequence
# (the reader must stop at the terminating NUL, not read on for the missing
# bytes), a byte-order mark, a NUL byte before trailing garbage. They are made here at test time because the committed
# corpus (fuzz/corpus/config) stays plain text.
set -eu
out=${1:?usage: make_config_seeds.sh OUTDIR}
mkdir -p "$out"
rm -f "$out"/*.seed

# seed NAME BYTES: BYTES is a printf format, so octal escapes give raw bytes.
seed() { printf "$2" > "$out/$1.seed"; }

name='{"video":{"default_stream_name":"'
seed invalid_byte          "$name"'\377"}}'
seed overlong_solidus      "$name"'\300\257"}}'
seed utf8_surrogate        "$name"'\355\240\200"}}'
seed truncated_sequence    "$name"'\342\202"}}'
seed above_max_code_point  "$name"'\364\220\200\200"}}'
seed five_byte_form        "$name"'\370\210\200\200\200"}}'
seed stray_continuation    "$name"'a\200b"}}'
seed ends_inside_sequence  '{"a\364'
seed ends_after_lead_byte  "$name"'\342'
seed invalid_key           '{"vid\377eo":{"decoder_mode":1}}'
seed valid_four_byte       "$name"'\360\237\230\200"}}'
seed byte_order_mark       '\357\273\277{"general":{"keep_open":false}}'
seed nul_then_garbage      '{"general":{"keep_open":false}}\000 not json'
seed raw_control_byte      "$name"'a\001b"}}'
echo "config seeds ready in $out"
