#!/bin/sh
# Draws the product's own stock user pictures (128 by 128 PNG) with ImageMagick into
# data/User Pictures/. Run from the repository's root; the results are committed.
set -eu
out="data/User Pictures"
mkdir -p "$out"
pic() {  # name background draw-arguments...
    name=$1; bg=$2; shift 2
    convert -size 128x128 "xc:$bg" "$@" -strip -define png:exclude-chunks=date,time "PNG32:$out/$name.png"
}
pic Sunflower '#7fb8e6' -fill '#f5c518' -draw 'circle 64,64 64,14' -fill '#6b3e1f' -draw 'circle 64,64 64,42'
pic Ocean '#1b4f8a' -fill '#3d8fd1' -draw 'rectangle 0,70 128,128' -fill white -draw 'ellipse 40,70 22,6 180,360' -draw 'ellipse 90,80 22,6 180,360'
pic Mountain '#a7d3f2' -fill '#5a6b7a' -draw 'polygon 8,118 60,28 112,118' -fill white -draw 'polygon 47,50 60,28 73,50'
pic Moon '#101a3a' -fill '#f2eec8' -draw 'circle 64,64 64,22' -fill '#101a3a' -draw 'circle 80,54 80,20'
pic Star '#3a1f5c' -fill '#ffd23f' -draw 'polygon 64,12 77,48 116,48 84,70 96,108 64,85 32,108 44,70 12,48 51,48'
pic Heart '#fde2e4' -fill '#d7263d' -draw 'circle 44,50 44,26' -draw 'circle 84,50 84,26' -draw 'polygon 22,60 106,60 64,112'
pic Leaf '#e8f5d8' -fill '#3f8f3a' -draw 'ellipse 64,64 28,52 0,360' -stroke '#1f5a1c' -strokewidth 4 -draw 'line 64,16 64,112'
pic Flame '#2b1b12' -fill '#ff7a1a' -draw 'ellipse 64,78 34,40 0,360' -draw 'polygon 34,74 64,10 94,74' -fill '#ffd23f' -draw 'ellipse 64,88 16,20 0,360'
pic Snowflake '#cfe8ff' -stroke white -strokewidth 8 -draw 'line 64,14 64,114' -draw 'line 21,39 107,89' -draw 'line 21,89 107,39'
pic Tomato '#fff4d6' -fill '#c62828' -draw 'circle 64,72 64,32' -fill '#2e7d32' -draw 'ellipse 76,26 14,7 0,360' -stroke '#5d4037' -strokewidth 5 -draw 'line 64,42 62,22'
pic Balloon '#bde0fe' -fill '#e63946' -draw 'ellipse 64,52 32,40 0,360' -stroke '#333333' -strokewidth 2 -draw 'line 64,92 64,124'
pic Cactus '#f6d8a8' -fill '#2a9d4b' -draw 'roundrectangle 52,20 76,120 12,12' -draw 'roundrectangle 24,50 44,84 10,10' -draw 'roundrectangle 84,40 104,74 10,10' -draw 'rectangle 40,70 56,82' -draw 'rectangle 72,60 88,72'
pic Planet '#0b0c2a' -fill '#e9a23b' -draw 'circle 64,64 64,30' -fill none -stroke '#f4e3b1' -strokewidth 5 -draw 'ellipse 64,64 56,14 0,360'
pic Drop '#e0f7fa' -fill '#0288d1' -draw 'circle 64,80 64,50' -draw 'polygon 37,70 64,12 91,70'
pic Sun '#ffb703' -fill '#fb8500' -draw 'circle 64,64 64,24' -stroke '#fb8500' -strokewidth 6 -draw 'line 64,6 64,24' -draw 'line 64,104 64,122' -draw 'line 6,64 24,64' -draw 'line 104,64 122,64'
pic Clover '#f1faee' -fill '#2d6a4f' -draw 'circle 64,40 64,20' -draw 'circle 40,64 40,44' -draw 'circle 88,64 88,44' -draw 'circle 64,88 64,68'
pic Bolt '#22223b' -fill '#f9c74f' -draw 'polygon 74,8 30,72 60,72 50,120 98,52 68,52'
pic Crown '#6a040f' -fill '#ffba08' -draw 'polygon 16,96 16,40 40,68 64,30 88,68 112,40 112,96'
pic Butterfly '#d8f3dc' -fill '#9d4edd' -draw 'ellipse 40,48 26,22 0,360' -draw 'ellipse 88,48 26,22 0,360' -fill '#c77dff' -draw 'ellipse 44,88 20,18 0,360' -draw 'ellipse 84,88 20,18 0,360' -fill '#240046' -draw 'roundrectangle 60,30 68,108 4,4'
pic Tree '#caf0f8' -fill '#6f4518' -draw 'rectangle 56,84 72,120' -fill '#40916c' -draw 'polygon 64,10 104,90 24,90'
