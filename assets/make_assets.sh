#!/bin/sh
# Draws the pictures the programs read from their working directory (icon/ and
# images/) with ImageMagick, as uncompressed 24-bit bottom-up BMP files.
# Usage: make_assets.sh [output-folder]   (default: the folder of this script)
set -eu

out=${1:-$(cd "$(dirname "$0")" && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out/icon" "$out/images"

font=DejaVu-Sans
font_bold=DejaVu-Sans-Bold

# Flattens onto opaque pixels and writes a 24-bit BMP with positive height.
bmp() {
    convert "$1" -background black -alpha remove -alpha off -type TrueColor \
        -define bmp:format=bmp3 -compress None "BMP3:$2"
}

# ---- Desktop background: dark vertical gradient, soft glow, status bar ----
convert -size 800x480 gradient:'#2C2C2E-#1C1C1E' \
    \( -size 800x480 radial-gradient:'#3A3A4A-#1C1C1E' -alpha set -channel A -evaluate set 45% +channel \) \
    -compose over -composite \
    -fill '#141416' -draw 'rectangle 0,0 799,43' \
    -fill '#3A3A3C' -draw 'line 0,44 799,44' \
    -font "$font_bold" -pointsize 18 -fill '#F2F2F7' -annotate +20+29 'touchdesk' \
    -font "$font" -pointsize 15 -fill '#8E8E93' -gravity NorthEast -annotate +20+14 'ARM board  ·  800×480' \
    -gravity South -annotate +0+24 'Tap an icon, or use the remote: ◀ ▶ to select, OK to open' \
    "$work/background.png"
bmp "$work/background.png" "$out/icon/background.bmp"

# Rounded 100x100 tile, drawn over the background at the icon's place so the
# corners blend in (the pictures carry no transparency).
# tile NAME CENTRE_X GRADIENT GLYPH-DRAW-ARGS...
tile() {
    name=$1 cx=$2 grad=$3
    shift 3
    convert -size 100x100 gradient:"$grad" \
        \( -size 100x100 xc:none -fill white -draw 'roundrectangle 0,0 99,99 22,22' \) \
        -alpha off -compose copy_opacity -composite \
        "$work/$name.base.png"
    convert "$work/$name.base.png" "$@" "$work/$name.tile.png"
    convert "$work/background.png" -crop "100x100+$((cx - 50))+210" +repage \
        "$work/$name.tile.png" -compose over -composite "$work/$name.png"
    bmp "$work/$name.png" "$out/icon/$name.bmp"
}

# Photo: a framed landscape with mountains and a sun.
tile photo_icon 160 '#5AC8FA-#007AFF' \
    -fill none -stroke white -strokewidth 5 -draw 'roundrectangle 18,24 81,75 6,6' \
    -stroke none -fill white -draw 'polygon 21,72 40,46 52,60 60,52 78,72' \
    -fill '#FFD60A' -draw 'circle 64,38 64,31'

# Game: a controller with a d-pad and four buttons.
tile game_icon 400 '#BF5AF2-#5E2CA5' \
    -fill white -draw 'roundrectangle 14,34 86,70 18,18' \
    -draw 'circle 27,66 27,80' -draw 'circle 73,66 73,80' \
    -fill '#5E2CA5' -draw 'rectangle 23,47 39,53' -draw 'rectangle 28,42 34,58' \
    -fill '#FF375F' -draw 'circle 70,44 70,40' -fill '#30D158' -draw 'circle 70,58 70,54' \
    -fill '#0A84FF' -draw 'circle 63,51 63,47' -fill '#FFD60A' -draw 'circle 77,51 77,47'

# IR: a handheld remote sending signal waves.
tile ir_icon 640 '#FF9F0A-#FF453A' \
    -fill white -draw 'roundrectangle 24,44 50,92 8,8' \
    -fill '#FF453A' -draw 'circle 37,54 37,51' \
    -fill '#FF9F0A' -draw 'rectangle 30,62 34,66' -draw 'rectangle 40,62 44,66' \
    -draw 'rectangle 30,71 34,75' -draw 'rectangle 40,71 44,75' -draw 'rectangle 30,80 34,84' -draw 'rectangle 40,80 44,84' \
    \( -size 100x100 xc:white \) \
    \( -size 100x100 xc:black \
        -fill white -draw 'circle 37,42 37,2' -fill black -draw 'circle 37,42 37,7' \
        -fill white -draw 'circle 37,42 37,14' -fill black -draw 'circle 37,42 37,19' \
        -fill white -draw 'circle 37,42 37,26' -fill black -draw 'circle 37,42 37,31' \
        \( -size 100x100 xc:black -fill white -draw 'polygon 37,42 47,-17 96,32' \) \
        -compose multiply -composite \) \
    -compose over -composite

# ---- Album photos ---------------------------------------------------------

# 1: mountain lake at sunset (full screen); the lake mirrors sky and mountains.
convert -size 800x300 gradient:'#2B1B4F-#FF8A3D' \
    -fill '#FFD27A' -draw 'circle 560,262 560,226' -blur 0x1.5 \
    -fill '#3B2A55' -draw 'polygon 0,300 90,190 170,240 260,150 360,230 430,180 520,260 600,200 700,250 800,170 800,300' \
    -fill '#241C3A' -draw 'polygon 0,300 60,260 150,280 230,230 330,285 420,255 520,290 640,240 740,280 800,250 800,300' \
    "$work/sky.png"
convert "$work/sky.png" -flip -crop 800x180+0+0 +repage -modulate 62,80 -motion-blur 0x12+0 \
    \( -seed 7 -size 800x180 plasma:fractal -colorspace gray -resize 800x30! -resize 800x180! +level 38%,62% \) \
    -compose soft-light -composite \
    -fill '#FFD27A80' -draw 'rectangle 536,8 584,9' -draw 'rectangle 528,20 592,21' -draw 'rectangle 544,34 576,35' \
    "$work/lake.png"
convert "$work/sky.png" "$work/lake.png" -append \
    -fill '#0E1322' -draw 'path "M 0,480 L 0,410 C 60,400 120,392 170,402 C 230,414 280,440 330,480 Z"' \
    -fill '#0A0E1A' -draw 'polygon 40,410 52,350 64,410' -draw 'polygon 70,404 84,330 98,404' -draw 'polygon 104,400 114,360 124,400' \
    "$work/photo_1.png"
bmp "$work/photo_1.png" "$out/images/photo_1.bmp"

# 2: green hills with a farmhouse and a forest under soft clouds (a bit smaller
# than the screen).
convert -seed 11 -size 720x260 plasma:fractal -colorspace gray -blur 0x8 -level 45%,75% \
    \( -size 720x260 gradient:white-black \) -compose multiply -composite "$work/clouds.png"
convert -size 720x432 gradient:'#4A98E0-#D6ECF9' \
    -fill '#FFF6C8' -draw 'circle 120,80 120,52' \
    \( -size 720x260 xc:white \) \( "$work/clouds.png" -background black -extent 720x432 \) \
    -compose over -composite \
    -fill '#7FB069' -draw 'path "M 0,300 C 150,220 300,240 420,280 S 640,230 720,250 L 720,432 L 0,432 Z"' \
    -fill '#4E8A3E' -draw 'path "M 0,360 C 160,300 320,330 460,350 S 650,310 720,330 L 720,432 L 0,432 Z"' \
    -fill '#2F5D2A' \
    -draw 'polygon 470,300 490,240 510,300' -draw 'polygon 500,305 522,230 544,305' \
    -draw 'polygon 535,302 555,250 575,302' -draw 'polygon 565,310 590,225 615,310' \
    -draw 'polygon 605,306 625,255 645,306' -draw 'polygon 80,330 100,270 120,330' -draw 'polygon 112,335 130,285 148,335' \
    -fill '#C9A66B' -draw 'path "M 300,432 C 330,400 360,380 380,352 L 392,352 C 380,385 370,410 360,432 Z"' \
    -fill '#B5533C' -draw 'rectangle 360,322 400,352' -fill '#6B3A2E' -draw 'polygon 354,324 380,300 406,324' \
    -fill '#FCE9A8' -draw 'rectangle 372,332 380,340' \
    \( -seed 3 -size 720x432 plasma:fractal -colorspace gray -blur 0x0.7 \) -compose soft-light -composite \
    "$work/photo_2.png"
bmp "$work/photo_2.png" "$out/images/photo_2.bmp"

# 3: a print of a rose lying on a granite table in warm lamp light (smaller still).
convert rose: -resize 300x200! -bordercolor white -border 12 -background none -rotate -6 "$work/print.png"
convert "$work/print.png" \( +clone -background black -shadow 60x6+8+8 \) +swap \
    -background none -layers merge +repage "$work/print_shadow.png"
convert -size 640x400 tile:granite: -modulate 60,30 -fill '#6B4A2A' -colorize 25% \
    \( -size 640x400 radial-gradient:'#FFE4B0-#000000' -alpha set -channel A -evaluate set 50% +channel \) \
    -compose over -composite \
    "$work/print_shadow.png" -gravity center -geometry -10-6 -compose over -composite \
    "$work/photo_3.png"
bmp "$work/photo_3.png" "$out/images/photo_3.bmp"

# ---- Infrared screens: page background and top bar -------------------------
convert -size 800x480 gradient:'#242426-#1C1C1E' \
    \( -size 800x480 radial-gradient:'#2C2C34-#1C1C1E' -alpha set -channel A -evaluate set 40% +channel \) \
    -compose over -composite \
    "$work/bg_page.png"
bmp "$work/bg_page.png" "$out/icon/bg_page.bmp"

convert -size 800x44 gradient:'#2C2C2E-#1C1C1E' \
    -fill '#3A3A3C' -draw 'line 0,43 799,43' \
    -font "$font_bold" -pointsize 18 -fill '#F2F2F7' -annotate +20+29 'Infrared Remote' \
    -fill '#FF9F0A' -draw 'circle 770,22 770,17' \
    -fill none -stroke '#FF9F0A' -strokewidth 2 -draw 'arc 758,10 782,34 -60,60' -draw 'arc 752,4 788,40 -60,60' \
    "$work/bar_top.png"
bmp "$work/bar_top.png" "$out/icon/bar_top.bmp"
