#!/usr/bin/env bash
# Runs the plug-ins (VST3 and LV2, from BUILD) in Ardour 7's headless Lua tool at 64 and 1024
# frames per cycle and prints the figures. Usage: tools/hostcheck/run.sh [BUILD [WORK [TAKE_SECONDS]]]
# Needs: apt-get install ardour espeak-ng sox; the build targets VocalithPlugin_VST3,
# VocalithPlugin_LV2 and vocalith_make_state.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
work="${2:-/tmp/vocalith-hostcheck}"
take_seconds="${3:-}"
start=2.0 # where the plug-in's take starts on the timeline
py=/usr/bin/python3

rm -rf "$work" && mkdir -p "$work/home/.lv2" "$work/home/.vst3" "$work/home/.config/ardour7"
export HOME="$work/home" LD_LIBRARY_PATH=/usr/lib/ardour7
artefacts="$(dirname "$(find "$build" -name Vocalith.vst3 -type d | head -1)")/.."
ln -s "$artefacts/LV2/Vocalith.lv2" "$HOME/.lv2/"
ln -s "$artefacts/VST3/Vocalith.vst3" "$HOME/.vst3/"
# Ardour hides its dummy backend unless told otherwise; its VST3 cache is filled by its scanner.
printf '<?xml version="1.0" encoding="UTF-8"?>\n<Ardour><Config><Option name="hide-dummy-backend" value="0"/></Config></Ardour>\n' \
  > "$HOME/.config/ardour7/config"
/usr/lib/ardour7/ardour-vst3-scanner -q -f "$HOME/.vst3/Vocalith.vst3"
# The bundles carry no models: the plug-in looks for them in the first XDG data folder (or in a
# Resources/models above its module). HC_MODELS=none leaves them out.
models="${HC_MODELS:-$build/bin/Resources/models}"
if [ "$models" != none ]; then
  mkdir -p "$work/share/Kestrel Forge/Vocalith"
  ln -s "$models" "$work/share/Kestrel Forge/Vocalith/models"
  export XDG_DATA_DIRS="$work/share"
fi
export XDG_STATE_HOME="$work/state" # the plug-in's logs
gcc -O1 -shared -fPIC -o "$work/dirty_probe.so" "$here/dirty_probe.c" -ldl

# The take: a voice at 48 kHz (a long one is the short one repeated), 32-bit float.
espeak-ng -p 60 -s 120 -w "$work/voice.wav" \
  "la la la, the morning sun is singing over the hills, and we sing along with it, la la la"
sox "$work/voice.wav" -r 48000 -c 1 -b 32 -e floating-point "$work/take.wav" pad 0.5 0.5
if [ -n "$take_seconds" ]; then
  reps=$(( ${take_seconds%.*} / 8 ))
  sox "$work/take.wav" "$work/long.wav" repeat "$reps" trim 0 "$take_seconds" && mv "$work/long.wav" "$work/take.wav"
fi
take_len=$(soxi -D "$work/take.wav")
seconds=$("$py" -c "print($start + $take_len + 1.0)")
(cd "$work" && "$build/bin/vocalith_make_state" take.wav take.state "$start") | sed 's/^/HC make_state /'
# The state a preset brings: the same take with a Pitch Offset of -3 semitones.
(cd "$work" && "$build/bin/vocalith_make_state" take.wav take_edit.state "$start" -3) | sed 's/^/HC make_edit_state /'

for format in ${HC_FORMATS:-vst3 lv2}; do
  for block in ${HC_BLOCKS:-64 1024}; do
    name="hc_${format}_${block}"
    session="$work/$name"
    echo "== $format, $block frames per cycle"
    HC_SESSION="$session" HC_NAME="$name" HC_FORMAT="$format" HC_BLOCK="$block" \
      ardour7-lua "$here/create_session.lua" 2>&1 | grep -E "^created|Error" || true
    if [ "$format" != none ]; then
      "$py" "$here/hostcheck.py" inject "$session" "$name" "$format" "$work/take.state"
      "$py" "$here/hostcheck.py" preset "$session" "$name" "$format" "$work/take_edit.state" hc-edit
      echo "HC state_bytes_before $("$py" "$here/hostcheck.py" statesize "$session" "$name" "$format")"
    fi
    log="$work/$name.dirty.log"
    # Ardour 7.3 hangs in VST3 preset loads (see README.md): presets for the formats listed only.
    preset=""
    case " ${HC_PRESET_FORMATS:-lv2} " in *" $format "*) preset=hc-edit ;; esac
    HC_SESSION="$session" HC_NAME="$name" HC_BLOCK="$block" HC_EXPORT="$work/export_$name" \
      HC_SECONDS="$seconds" HC_DIRTY_LOG="$log" HC_PRESET="$preset" LD_PRELOAD="$work/dirty_probe.so" \
      timeout "${HC_TIMEOUT:-900}" ardour7-lua "$here/check_session.lua" > "$work/$name.out" 2>&1 \
      || echo "HC check_exit $?"
    grep -E "^HC|Error" "$work/$name.out" || true
    # Without a plug-in the take is not there to measure: the run only shows how Ardour ends.
    [ "$format" != none ] || continue
    echo "HC state_bytes_after $("$py" "$here/hostcheck.py" statesize "$session" "$name" "$format")"
    exported="$(find "$work/export_$name" -name 'offline*.wav' | head -1)"
    [ -z "$exported" ] || echo "HC offline $("$py" "$here/hostcheck.py" offset "$work/take.wav" "$exported" "$start")"
    edited="$(find "$work/export_$name" -name 'after_param*.wav' | head -1)"
    [ -z "$edited" ] || echo "HC pitch_after_param $("$py" "$here/hostcheck.py" pitch "$work/take.wav" "$edited")"
    bounced="$(sed -n 's/^HC bounce_source //p' "$work/$name.out" | head -1)"
    if [ -n "$bounced" ]; then
      # The recorded file starts at its region's position on the timeline.
      at="$(sed -n 's/^HC bounce_region_position //p' "$work/$name.out" | head -1)"
      echo "HC realtime $("$py" "$here/hostcheck.py" offset "$work/take.wav" "$bounced" "$("$py" -c "print($start - $at / 48000)")")"
    fi
    [ ! -f "$log" ] || "$py" "$here/hostcheck.py" dirty "$log"
  done
done
