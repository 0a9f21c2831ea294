#!/bin/sh
# Renders the bundle icons from emblem.svg into this folder. The results are committed and the
# build reads only 32x32.png, so only whoever changes the emblem needs the tools used here:
# rsvg-convert (Debian package librsvg2-bin), ImageMagick 6 at /usr/bin/convert and Python 3.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
convert=/usr/bin/convert
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each size is drawn from the vector source, not scaled down from a larger bitmap, and written as
# opaque 8-bit RGBA without metadata, so that a re-run gives the same bytes.
for size in 16 24 32 48 64 128 256 512; do
    rsvg-convert --width "$size" --height "$size" --output "$work/raw-$size.png" "$here/emblem.svg"
    "$convert" "$work/raw-$size.png" -background '#121218' -alpha remove -alpha on -strip \
        -define png:exclude-chunks=date,time PNG32:"$work/$size.png"
done

cp "$work/32.png" "$here/32x32.png"
cp "$work/128.png" "$here/128x128.png"
cp "$work/256.png" "$here/128x128@2x.png"
cp "$work/512.png" "$here/icon.png"

"$convert" "$work/16.png" "$work/24.png" "$work/32.png" "$work/48.png" "$work/64.png" \
    "$work/128.png" "$work/256.png" "$here/icon.ico"

python3 "$here/make_icns.py" "$here/icon.icns" \
    icp4="$work/16.png" icp5="$work/32.png" ic11="$work/32.png" ic12="$work/64.png" \
    ic07="$work/128.png" ic13="$work/256.png" ic08="$work/256.png" ic14="$work/512.png" \
    ic09="$work/512.png"
