#!/usr/bin/env bash
# Makes the catalogue's hero preview videos from ffmpeg's synthetic sources: short H.264 loops in BT.709,
# one per application in its own colour: dark, slow and low in contrast, so the page reads over them.
# Usage: make-hero-videos.sh OUTPUT_DIR
set -euo pipefail
out="$1"
mkdir -p "$out"

make_video() {
    local name="$1" light="$2" dark="$3"
    # Two dark shades of the product's colour turning slowly: the page's header and cards stay legible over it.
    ffmpeg -nostdin -hide_banner -loglevel error -y \
        -f lavfi -i "gradients=size=640x360:rate=30:speed=0.004:n=2:c0=${light}:c1=${dark}:seed=1" \
        -t 4 -r 30 \
        -vf "scale=640:360:out_color_matrix=bt709,format=yuv420p" \
        -c:v libx264 -preset veryfast -crf 32 -threads 2 -pix_fmt yuv420p \
        -colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv \
        -movflags +faststart -an -bitexact \
        "${out}/${name}.mp4.partial.mp4"
    mv "${out}/${name}.mp4.partial.mp4" "${out}/${name}.mp4"
}

make_video velnik 0x1d3a5c 0x0a1420
make_video harnet 0x1f4a2a 0x0a180e
make_video fendra 0x5a3416 0x1e1108
make_video jorvi 0x17474a 0x081819
make_video zeltra 0x4a1c4a 0x190a19
