#!/bin/sh
# Draws the pages' own artwork with Debian tools: the start-up logo and the
# window icon (ImageMagick), the two sound cues (sox + lame) and the server map
# previews (ImageMagick + cwebp). The results are committed, so a normal build
# does not need these tools; run this only to change the artwork.
set -eu
cd "$(dirname "$0")/.."
IM=/usr/bin/convert
[ -x "$IM" ] || IM=convert
OUT=renderer/assets
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
mkdir -p "$OUT/server-map-previews"

# --- start-up logo: drawn 1984 px square, rounded corners (31.2 of 104) in the picture; the
# pages get it at twice the 104 px it is shown at (a 1984 px picture held 15 MiB decoded in the
# web process for as long as the window lived), the window icon is made from the full drawing
S=1984
R=595
$IM -size ${S}x${S} -define gradient:angle=135 gradient:'#6FB1FF-#1E4FD6' "$TMP/bg.png"
$IM -size ${S}x${S} xc:none \
  -fill 'rgba(255,255,255,0.30)' -draw "polygon 0,1330 430,760 700,1010 1080,560 1500,1060 1984,700 1984,1984 0,1984" \
  -fill 'rgba(255,255,255,0.92)' -draw "polygon 180,1450 620,900 860,1130 1230,720 1800,1450" \
  -fill 'rgba(219,234,254,0.95)' -draw "polygon 1230,720 1105,860 1175,905 1230,850 1290,915 1355,860" \
  -fill 'rgba(219,234,254,0.95)' -draw "polygon 620,900 545,995 600,1030 640,985 690,1020" \
  "$TMP/hills.png"
# A road sweeping from the bottom edge towards the peaks.
$IM -size ${S}x${S} xc:none -fill none \
  -stroke 'rgba(30,58,138,0.55)' -strokewidth 250 -draw "path 'M 470,1984 C 640,1650 1500,1640 1230,1330'" \
  -stroke '#FFFFFF' -strokewidth 26 -draw "stroke-dasharray 80 70 path 'M 470,1984 C 640,1650 1500,1640 1230,1330'" \
  "$TMP/road.png"
$IM -size ${S}x${S} xc:black -fill white -draw "roundrectangle 0,0 $((S-1)),$((S-1)) $R,$R" "$TMP/mask.png"
$IM "$TMP/bg.png" "$TMP/hills.png" -composite "$TMP/road.png" -composite \
  "$TMP/mask.png" -alpha off -compose CopyOpacity -composite \
  -depth 8 -define png:color-type=6 -strip "$TMP/logo.png"
$IM "$TMP/logo.png" -filter Lanczos -resize 208x208 -depth 8 -define png:color-type=6 -strip "$OUT/startup-logo.png"

# --- window icon, several sizes in one .ico
$IM "$TMP/logo.png" -define icon:auto-resize=256,64,48,32,16 -strip "$OUT/icon.ico"

# --- sound cues: a rising two-note chime and a falling soft buzz
sox -n -r 44100 -c 1 "$TMP/d1.wav" synth 0.16 sine 1046.5 sine 2093 fade q 0.004 0.16 0.10 vol 0.55
sox -n -r 44100 -c 1 "$TMP/d2.wav" synth 0.38 sine 1568 sine 3136 fade q 0.004 0.38 0.32 vol 0.55
sox "$TMP/d1.wav" "$TMP/d2.wav" "$TMP/done.wav"
sox -n -r 44100 -c 1 "$TMP/e1.wav" synth 0.14 triangle 392 fade q 0.004 0.14 0.05 vol 0.5
sox -n -r 44100 -c 1 "$TMP/e2.wav" synth 0.30 triangle 294 fade q 0.004 0.30 0.22 vol 0.5
sox "$TMP/e1.wav" "$TMP/e2.wav" "$TMP/error.wav"
lame --silent --noreplaygain -b 96 "$TMP/done.wav" "$OUT/sound-done.mp3"
lame --silent --noreplaygain -b 96 "$TMP/error.wav" "$OUT/sound-error.mp3"

# --- server map previews: stylised terrain in each map's colours with a road
# (open roads run out and back: this ImageMagick closes every stroked path)
preview() { # name seed low high road
  $IM -size 480x270 -seed "$2" plasma:grey50-grey50 -colorspace gray -blur 0x6 -auto-level -posterize 8 \
    -blur 0x0.8 \( -size 1x256 gradient:"$4"-"$3" \) -clut "$TMP/p.png"
  $IM -size 480x270 xc:none -fill none -stroke 'rgba(40,40,48,0.55)' -strokewidth 9 -draw "path '$5'" \
    -stroke 'rgba(255,255,255,0.85)' -strokewidth 2 -draw "path '$5'" "$TMP/road.png"
  $IM "$TMP/p.png" "$TMP/road.png" -composite \
    \( -size 480x270 radial-gradient:'rgba(0,0,0,0)'-'rgba(10,30,60,0.35)' \) -composite \
    -strip "$TMP/p2.png"
  cwebp -quiet -q 78 -m 6 -metadata none "$TMP/p2.png" -o "$OUT/server-map-previews/$1.webp"
}
preview argentina              11 '#C9B27A' '#6E8F4E' 'M 0,200 C 120,120 260,240 480,90 C 260,240 120,120 0,200'
preview automation-test-track  12 '#9AA5A0' '#5E7A52' 'M 60,60 C 420,20 460,250 240,220 C 40,200 20,120 60,60'
preview c1                     13 '#8A95A8' '#3F4C63' 'M 0,150 L 160,150 L 220,80 L 480,80 L 220,80 L 160,150 L 0,150'
preview derby                  14 '#A7825A' '#5C4632' 'M 140,135 C 140,40 340,40 340,135 C 340,230 140,230 140,135'
preview east-coast-usa         15 '#7FA06A' '#3E6B4A' 'M 0,60 C 200,80 180,220 480,240 C 180,220 200,80 0,60'
preview flood-escape-crater    16 '#7C6A58' '#4A7FA8' 'M 240,270 C 200,180 300,120 240,0 C 300,120 200,180 240,270'
preview floodrunner            17 '#6F9BB8' '#5D7A4C' 'M 0,230 C 150,140 330,200 480,40 C 330,200 150,140 0,230'
preview hirochi-raceway        18 '#8FB06D' '#4F7A45' 'M 80,200 C 40,60 300,20 420,90 C 470,200 250,250 80,200'
preview industrial             19 '#A1A19A' '#5F6670' 'M 0,90 L 480,90 L 0,90 M 200,0 L 200,270 L 200,0'
preview italy                  20 '#C8B98A' '#6F8F5A' 'M 0,250 C 90,120 300,220 480,20 C 300,220 90,120 0,250'
preview johnson-valley         21 '#D8B98A' '#A0714A' 'M 0,180 C 160,160 220,60 480,120 C 220,60 160,160 0,180'
preview jungle-rock-island     22 '#4FA07A' '#2E6B4B' 'M 60,240 C 100,80 380,60 420,230 C 380,60 100,80 60,240'
preview laguna-seca            23 '#C8B07A' '#7A9A5A' 'M 90,190 C 60,70 220,40 330,80 C 440,120 400,230 90,190'
preview motorsports            24 '#8EA57E' '#56705A' 'M 40,135 C 40,30 440,30 440,135 C 440,240 40,240 40,135'
preview nordschleife           25 '#5F8F58' '#2F5238' 'M 0,120 C 90,20 190,240 300,110 C 380,20 420,220 480,160 C 420,220 380,20 300,110 C 190,240 90,20 0,120'
preview polish-roads           26 '#9DB07A' '#6A7F4A' 'M 0,140 C 160,130 320,150 480,130 C 320,150 160,130 0,140'
preview river-highway          27 '#6F9AB0' '#7A9068' 'M 0,40 C 180,120 300,120 480,230 C 300,120 180,120 0,40'
preview spa                    28 '#6A9A60' '#38603E' 'M 70,230 C 40,90 190,20 290,70 C 410,130 460,250 70,230'
preview utah                   29 '#E0A878' '#9A5A3A' 'M 0,220 C 140,200 200,80 480,60 C 200,80 140,200 0,220'
preview west-coast-usa         30 '#C9B48A' '#5F8FA8' 'M 0,80 C 160,60 240,200 480,210 C 240,200 160,60 0,80'
echo "assets written to $OUT"
