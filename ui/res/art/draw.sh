#!/usr/bin/env bash
# Draws the product's artwork with ImageMagick: the product icon, the
# notification-area icons (animation frames, active, paused) and the picture
# panel of the dialogs. The results are committed beside this script; rerun it
# after changing a drawing and look at the PNG previews it leaves in
# $ART_PREVIEW (if set).
#
# Every small icon is drawn on a 16-unit grid at 8 pixels per unit and scaled
# down with a box filter, so the edges that lie on the grid stay crisp at
# 16x16 and 32x32.
set -euo pipefail
cd "$(dirname "$0")"
out=..
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

blue_top='#2f8ae0' blue_bottom='#0b4aa2'
grey_top='#8a97a6' grey_bottom='#54606e'

# A background tile: rounded square with a vertical gradient, at 128x128.
tile() {  # top bottom out
  convert -size 128x128 gradient:"$1"-"$2" \
    \( -size 128x128 xc:none -fill white -draw 'roundrectangle 0,0 127,127 24,24' \) \
    -alpha off -compose copy_opacity -composite "$3"
}

# The tray (an open box) in grid units times 8, white with a soft top edge.
tray_draw='rectangle 16,72 31,111  rectangle 96,72 111,111  rectangle 16,96 111,111'
# The arrow at a vertical offset in grid units.
arrow_draw() {  # offset
  local o=$(( $1 * 8 ))
  echo "rectangle 56,$((16 + o)) 71,$((63 + o))  polygon 32,$((56 + o)) 95,$((56 + o)) 64,$((88 + o))"
}
pause_draw='rectangle 40,16 55,71  rectangle 72,16 87,71'

# A 128x128 master: the tile with the white figure, clipped to the tile.
master() {  # top bottom out draw...
  local top=$1 bottom=$2 dest=$3
  shift 3
  tile "$top" "$bottom" "$tmp/tile.png"
  convert "$tmp/tile.png" -fill white -draw "$*" \
    \( "$tmp/tile.png" -alpha extract \) -alpha off -compose copy_opacity -composite "$dest"
}

# Shrinks a master to the icon sizes and bundles them into one .ico.
to_ico() {  # master out sizes...
  local src=$1 dest=$2
  shift 2
  local parts=()
  for s in "$@"; do
    convert "$src" -filter box -resize "${s}x${s}" "$tmp/part$s.png"
    parts+=("$tmp/part$s.png")
  done
  convert "${parts[@]}" "$dest"
}

# Product icon: a large master for 48 and 256 with a gloss; the grid master for the small sizes.
master "$blue_top" "$blue_bottom" "$tmp/product_small.png" "$tray_draw $(arrow_draw 0)"
# The large sizes get a soft highlight over the upper half.
convert "$tmp/product_small.png" -filter box -resize 256x256 \
  \( -size 256x128 gradient:'rgba(255,255,255,0.30)'-'rgba(255,255,255,0.02)' -background none -extent 256x256 \) \
  -compose atop -composite "$tmp/product_big.png"
parts=()
for s in 16 20 24 32; do
  convert "$tmp/product_small.png" -filter box -resize "${s}x${s}" "$tmp/p$s.png"; parts+=("$tmp/p$s.png")
done
for s in 48 256; do
  convert "$tmp/product_big.png" -filter lanczos -resize "${s}x${s}" "$tmp/p$s.png"; parts+=("$tmp/p$s.png")
done
convert "${parts[@]}" "$out/product.ico"

# Animation frames: the arrow drops into the tray and rests for two ticks.
offsets=(-8 -7 -6 -5 -4 -3 -2 -1 0 0)
for i in "${!offsets[@]}"; do
  master "$blue_top" "$blue_bottom" "$tmp/frame$i.png" "$tray_draw $(arrow_draw "${offsets[$i]}")"
  to_ico "$tmp/frame$i.png" "$out/tray_frame$((i + 1)).ico" 16 20 24 32
done
# Paused: grey tile, pause bars instead of the arrow.
master "$grey_top" "$grey_bottom" "$tmp/paused.png" "$tray_draw $pause_draw"
to_ico "$tmp/paused.png" "$out/tray_paused.ico" 16 20 24 32 48

# The picture panel: 164x314, 32 bits per pixel, opaque: a deep blue
# gradient with a soft light behind a large white figure and faint rings.
# Drawn at 1x (up to 120 DPI) and at 2x (144 DPI and more), every measure
# times the scale, so the larger screens get a sharp picture, not a stretched one.
panel() {  # scale out
  local k=$1 dest=$2
  local w=$((164 * k)) h=$((314 * k)) cx=$((82 * k)) cy=$((126 * k))
  # The figure drawn large at the grid, then scaled: crisp at either size.
  convert -size $((128 * k))x$((128 * k)) xc:none -fill white \
    -draw "scale $k,$k $tray_draw $(arrow_draw 0)" "$tmp/figure$k.png"
  convert -size ${w}x${h} gradient:'#1f74d6'-'#082a69' \
    \( -size $((240 * k))x$((240 * k)) radial-gradient:'rgba(140,210,255,0.60)'-'rgba(140,210,255,0)' \) \
    -gravity north -geometry +0+$((6 * k)) -compose screen -composite \
    \( -size ${w}x${h} xc:none -stroke 'rgba(255,255,255,0.09)' -strokewidth $k -fill none \
       -draw "circle $cx,$cy $cx,$((56 * k))" -draw "circle $cx,$cy $cx,$((28 * k))" \
       -draw "circle $cx,$cy $cx,$((-4 * k))" -draw "circle $cx,$cy $cx,$((-40 * k))" \) \
    -gravity northwest -geometry +0+0 -compose over -composite \
    \( "$tmp/figure$k.png" -filter lanczos -resize $((84 * k))x$((84 * k)) \
       \( +clone -background '#031a44' -shadow 70x$((5 * k))+0+$((3 * k)) \) +swap -background none -layers merge +repage \) \
    -gravity north -geometry +0+$((82 * k)) -compose over -composite \
    \( -size $((120 * k))x$k gradient:'rgba(255,255,255,0)'-'rgba(255,255,255,0.45)' \( +clone -flop \) +append \) \
    -gravity south -geometry +0+$((40 * k)) -compose over -composite \
    -alpha off "$tmp/panel$k.png"
  convert "$tmp/panel$k.png" -alpha set -channel A -evaluate set 100% +channel \
    -define bmp3:alpha=true "BMP3:$dest"
}
panel 1 "$out/panel.bmp"
panel 2 "$out/panel_2x.bmp"

if [ -n "${ART_PREVIEW:-}" ]; then
  mkdir -p "$ART_PREVIEW"
  cp "$tmp"/*.png "$ART_PREVIEW"/
fi
