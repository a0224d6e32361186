#!/usr/bin/env bash
# Draws the page's images (the project's own art) with ImageMagick and writes
# them as WebP under public/. Deterministic: the same tools give the same
# pictures, so the committed files can be made again at any time.
#   bash web/scripts/draw-images.sh
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out="$here/public/images"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out/launcher"

serif=/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf
export MAGICK_THREAD_LIMIT=1   # one thread keeps the noise seeds reproducible

# Ridge lines: "x,y x,y ..." polygons closed along the bottom edge.
ridge() { # width height base amplitude step seed
  awk -v w="$1" -v h="$2" -v base="$3" -v amp="$4" -v step="$5" -v seed="$6" 'BEGIN {
    srand(seed); y = base; printf "0,%d ", h;
    for (x = 0; x <= w + step; x += step) {
      y += (rand() - 0.5) * amp; if (y < base - amp * 2) y = base - amp * 2; if (y > base + amp) y = base + amp;
      printf "%d,%d ", x, y;
    }
    printf "%d,%d", w, h;
  }'
}

# Stars: small dots scattered over the upper sky.
stars() { # width height count seed
  awk -v w="$1" -v h="$2" -v n="$3" -v seed="$4" 'BEGIN {
    srand(seed);
    for (i = 0; i < n; i++) { x = int(rand() * w); y = int(rand() * h); r = rand() < 0.9 ? 0.8 : 1.6;
      printf "fill rgba(255,240,220,%.2f) circle %d,%d %.1f,%d ", 0.25 + rand() * 0.6, x, y, x + r, y; }
  }'
}

# Embers: warm sparks rising from the valley.
embers() { # width height count seed
  awk -v w="$1" -v h="$2" -v n="$3" -v seed="$4" 'BEGIN {
    srand(seed);
    for (i = 0; i < n; i++) { x = int(rand() * w); y = int(h * 0.45 + rand() * h * 0.55); r = 1 + rand() * 2.2;
      printf "fill rgba(255,%d,60,%.2f) circle %d,%d %.1f,%d ", 120 + int(rand() * 80), 0.35 + rand() * 0.5, x, y, x + r, y; }
  }'
}

# Background 1536 x 880: a night valley under a fiery horizon, a keep on the crag.
W=1536 H=880
convert \( -size ${W}x360 gradient:'#06070d-#1c1119' \) \( -size ${W}x520 gradient:'#1c1119-#6e3219' \) -append \
  \( -size ${W}x${H} xc:none -fill 'rgba(235,130,60,0.45)' -draw "ellipse 768,470 820,150 0,360" -blur 0x60 \) -composite \
  -draw "$(stars $W 420 420 7)" \
  -fill '#2a1712' -draw "polygon $(ridge $W $H 430 60 24 11)" \
  -fill '#1d100d' -draw "polygon $(ridge $W $H 520 70 20 23)" \
  -fill '#120a09' -draw "polygon 980,$H 1040,420 1070,400 1100,330 1140,300 1180,340 1230,360 1300,470 1400,560 1536,600 1536,$H" \
  -fill '#0f0808' -draw "rectangle 1118,230 1160,320 polygon 1110,232 1139,180 1168,232 rectangle 1082,270 1104,330 polygon 1078,272 1093,236 1108,272 rectangle 1170,262 1196,332 polygon 1166,264 1183,226 1200,264" \
  -fill 'rgba(255,170,80,0.85)' -draw "rectangle 1134,250 1142,262 rectangle 1089,288 1095,298 rectangle 1179,282 1186,292" \
  -fill '#0a0606' -draw "polygon $(ridge $W $H 660 80 16 37)" \
  -fill '#060404' -draw "polygon $(ridge $W $H 780 50 12 41)" \
  -draw "$(embers $W $H 160 53)" \
  \( -size ${W}x${H} xc:none -fill 'rgba(210,120,70,0.10)' -draw "ellipse 768,600 900,90 0,360" -blur 0x40 \) -composite \
  -attenuate 0.25 +noise Gaussian -blur 0x0.6 \
  "$work/background.png"
cwebp -quiet -q 82 -m 6 "$work/background.png" -o "$out/launcher/background.webp"

# Logo 1171 x 518 with alpha: the name in gold over a winged sword emblem.
LW=1171 LH=518
convert -size ${LW}x${LH} xc:none \
  -fill '#6e3a1a' -stroke '#2a1208' -strokewidth 4 \
  -draw "polygon 585,18 606,120 585,250 564,120" \
  -draw "polygon 585,60 380,20 250,80 400,96 300,140 450,140 560,120" \
  -draw "polygon 585,60 790,20 920,80 770,96 870,140 720,140 610,120" \
  -fill '#b87333' -stroke none -draw "polygon 585,30 598,120 585,230 572,120" \
  "$work/emblem.png"
convert -size ${LW}x${LH} xc:none -font "$serif" -pointsize 168 -gravity north \
  -fill white -annotate +0+190 'TOLVAR' -pointsize 92 -annotate +0+372 'Q U E N N' \
  "$work/mask.png"
convert -size ${LW}x${LH} gradient:'#fff1c8-#b86a2a' "$work/mask.png" -compose CopyOpacity -composite "$work/gold.png"
convert "$work/mask.png" -alpha extract -morphology Dilate Disk:7 -background '#1b0d06' -alpha shape "$work/outline.png"
convert "$work/outline.png" -blur 0x10 -channel A -evaluate multiply 0.8 +channel "$work/glow.png"
convert "$work/emblem.png" "$work/glow.png" -composite "$work/outline.png" -composite "$work/gold.png" -composite \
  -fill none -stroke '#c9843f' -strokewidth 3 -draw "line 140,425 300,425 line 871,425 1031,425" \
  "$work/logo.png"
cwebp -quiet -q 88 -alpha_q 100 -exact -m 6 "$work/logo.png" -o "$out/launcher/logo.webp"

# Slides 960 x 640: a lit forge (support) and a map table (progress).
SW=960 SH=640
convert -size ${SW}x${SH} gradient:'#24140e-#0c0706' \
  \( -size ${SW}x${SH} xc:none -fill 'rgba(255,150,70,0.55)' -draw "ellipse 480,420 300,220 0,360" -blur 0x70 \) -composite \
  -fill '#140b08' -draw "rectangle 180,430 780,640 polygon 240,430 480,250 720,430" \
  -fill '#3a2216' -draw "rectangle 300,470 660,520 rectangle 360,520 600,600" \
  -fill '#ffcf7a' -draw "ellipse 480,440 110,40 0,360" \
  -draw "$(embers $SW $SH 140 71)" -blur 0x0.8 \
  "$work/progress.png"
cwebp -quiet -q 82 -m 6 "$work/progress.png" -o "$out/progress.webp"

convert -size ${SW}x${SH} gradient:'#1c1a24-#0b0a0e' \
  \( -size ${SW}x${SH} xc:none -fill 'rgba(255,190,110,0.40)' -draw "ellipse 600,260 330,200 0,360" -blur 0x70 \) -composite \
  -fill '#4a3422' -draw "polygon 80,620 200,300 760,300 880,620" \
  -fill '#c9a86b' -draw "polygon 170,560 260,340 700,340 790,560" \
  -fill none -stroke '#6b4a2a' -strokewidth 4 -draw "path 'M 260,500 C 360,380 460,520 560,420 S 700,380 720,470'" \
  -stroke '#8a2f1a' -strokewidth 6 -draw "line 540,400 560,440 line 560,400 540,440" \
  -stroke none \
  -fill '#f0d9a8' -draw "rectangle 700,180 712,300" -fill '#ffb24a' -draw "ellipse 706,170 10,22 0,360" \
  "$work/support.png"
cwebp -quiet -q 82 -m 6 "$work/support.png" -o "$out/support.webp"

for f in launcher/background launcher/logo progress support; do
  identify -format "%f %wx%h %[channels]\n" "$out/$f.webp"
done
