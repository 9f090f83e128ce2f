#!/usr/bin/env bash
# Synthesises the program's event sounds into resources/sounds/ (Ogg/Opus, mono, 48 kHz).
# Each sound is a few soft plucked notes: sine with two weak overtones, a quick
# attack and an exponential decay. Needs ffmpeg with libopus.
set -euo pipefail
cd "$(dirname "$0")/.."
out=resources/sounds
mkdir -p "$out"

# note F0 F1 START LENGTH DECAY LEVEL: one note gliding from F0 to F1 Hz.
note() {
  local f0=$1 f1=$2 s=$3 d=$4 k=$5 a=$6
  local u="(t-$s)"
  local phase="($f0*$u+($f1-$f0)*$u*$u/(2*$d))"
  local env="between(t,$s,$s+$d)*(1-exp(-$u*400))*exp(-$u*$k)*min(1,($s+$d-t)*60)"
  printf '%s*%s*(sin(2*PI*%s)+0.3*sin(4*PI*%s)+0.08*sin(6*PI*%s))' "$a" "$env" "$phase" "$phase" "$phase"
}

# sound NAME LENGTH "NOTE ARGS" ["NOTE ARGS" ...]
sound() {
  local name=$1 length=$2
  shift 2
  local expr="" n
  for n in "$@"; do
    # shellcheck disable=SC2086
    expr+="${expr:++}$(note $n)"
  done
  ffmpeg -nostdin -hide_banner -loglevel error -y \
    -f lavfi -i "aevalsrc='$expr':s=48000:d=$length" \
    -af "volume=0.9" -ac 1 -c:a libopus -b:a 48k -application audio \
    -map_metadata -1 -fflags +bitexact -flags:a +bitexact "$out/$name.ogg"
}

sound startup 1.0 \
  "523.25 523.25 0.00 0.50 5 0.30" "659.25 659.25 0.10 0.50 5 0.28" \
  "783.99 783.99 0.20 0.50 5 0.26" "1046.50 1046.50 0.30 0.70 4 0.26"
sound error 0.65 \
  "329.63 329.63 0.00 0.25 6 0.45" "261.63 261.63 0.18 0.45 5 0.45"
sound qrcode_loaded 0.5 \
  "783.99 783.99 0.00 0.15 12 0.30" "1174.66 1174.66 0.12 0.36 7 0.30"
sound waiting_pairing 0.75 \
  "440.00 440.00 0.00 0.32 7 0.28" "659.25 659.25 0.35 0.38 7 0.24"
sound pairing_code_updated 0.32 \
  "1046.50 1046.50 0.00 0.12 18 0.26" "1318.51 1318.51 0.08 0.22 12 0.26"
sound connected 0.75 \
  "523.25 523.25 0.00 0.60 5 0.24" "659.25 659.25 0.00 0.60 5 0.22" "783.99 783.99 0.15 0.58 5 0.26"
sound synchronizing 0.45 \
  "587.33 587.33 0.00 0.12 16 0.22" "739.99 739.99 0.08 0.12 16 0.22" "880.00 880.00 0.16 0.27 10 0.22"
sound sync_complete 0.7 \
  "880.00 880.00 0.00 0.20 10 0.26" "1174.66 1174.66 0.15 0.55 4 0.28"
sound offline_mode 0.55 \
  "783.99 783.99 0.00 0.20 10 0.28" "587.33 587.33 0.15 0.38 6 0.30"
sound voicemsg_startrecording 0.16 \
  "880.00 1320.00 0.00 0.14 10 0.30"
sound voicemsg_pauserecording 0.26 \
  "660.00 660.00 0.00 0.08 12 0.30" "660.00 660.00 0.14 0.09 12 0.30"
sound voicemsg_discard 0.34 \
  "600.00 300.00 0.00 0.32 6 0.34"
sound voicemsg_send 0.26 \
  "500.00 1400.00 0.00 0.24 5 0.28"
sound message_background 0.34 \
  "659.25 659.25 0.00 0.32 10 0.20"
sound message_current 0.14 \
  "987.77 987.77 0.00 0.12 25 0.26"
sound message_foreground 0.45 \
  "1046.50 1046.50 0.00 0.15 12 0.26" "880.00 880.00 0.10 0.33 8 0.26"
sound message_sent 0.3 \
  "783.99 783.99 0.00 0.10 16 0.26" "1046.50 1046.50 0.07 0.22 10 0.26"

ls -l "$out"/*.ogg
