#!/usr/bin/env bash
# Makes the catalogue's hero preview videos from ffmpeg's synthetic sources: short H.264 loops in BT.709,
# one per application, each with its own pattern and tint so they tell apart on screen.
# Usage: make-hero-videos.sh OUTPUT_DIR
set -euo pipefail
out="$1"
mkdir -p "$out"

make_video() {
    local name="$1" source="$2" tint="$3"
    ffmpeg -nostdin -hide_banner -loglevel error -y \
        -f lavfi -i "${source}" \
        -t 4 -r 30 \
        -vf "${tint},scale=640:360:out_color_matrix=bt709,format=yuv420p" \
        -c:v libx264 -preset veryfast -crf 32 -threads 2 -pix_fmt yuv420p \
        -colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv \
        -movflags +faststart -an -bitexact \
        "${out}/${name}.mp4.partial.mp4"
    mv "${out}/${name}.mp4.partial.mp4" "${out}/${name}.mp4"
}

make_video velnik "mandelbrot=size=640x360:rate=30" "hue=h=200"
make_video harnet "life=size=160x90:rate=30:mold=10:ratio=0.3:seed=7,scale=640:360:flags=neighbor" "hue=h=120:s=2"
make_video fendra "cellauto=size=640x360:rate=30:rule=110:seed=3" "hue=h=30:s=3"
make_video jorvi "gradients=size=640x360:rate=30:speed=0.02:seed=5" "hue=s=1.2"
make_video zeltra "testsrc2=size=640x360:rate=30" "hue=h=300:s=0.6"
