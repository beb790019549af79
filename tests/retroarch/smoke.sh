#!/bin/bash
# RetroArch loads the core under Xvfb on llvmpipe, three times:
#   1. no device installed: it exits 0 and says why nothing runs;
#   2. what a new user does: `make synth-device OUT=<data folder>` (its
#      writing step, on this build folder), then RetroArch on the shortcut it
#      wrote: the device comes up, the program fills the screen with one
#      colour and the screenshot RetroArch takes at the last frame shows it;
#   3. RetroArch on the OpenGL ES 2.0 program's shortcut beside it: the
#      screenshot at the last frame shows the yellow triangle on dark blue,
#      and the core unloads with the program's window surface alive;
#   4. RetroArch on the tone program's shortcut, recording the run to an
#      .mkv: the program plays a 1 kHz tone through the phone's
#      CMdaAudioOutputStream, which the core has patched to its built-in
#      library, and the recording's audio, read back with ffmpeg, holds the
#      tone at its pitch (skipped alone when ffmpeg is missing);
#   5. RetroArch on the shortcut of the green screen program with a window
#      group, whose application settings name the "grayscale" upscale
#      filter: the screenshot's middle is grey, not green.
# usage: smoke.sh CORE BUILD_DIR SOURCE_DIR
# Exits 77 (skipped) when retroarch, Xvfb or make is missing.
set -u

core=$1
build_dir=$2
source_dir=$3
guest_dir=$build_dir/tests/guest
frames=${SMOKE_FRAMES:-240}
# The GL program boots, then swaps 122 times at 60 Hz: its step has room for
# a slow boot.
gl_frames=${SMOKE_GL_FRAMES:-480}
# The tone plays from its boot to the end of the run.
tone_frames=${SMOKE_TONE_FRAMES:-300}

for tool in retroarch xvfb-run make; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is not installed"
        exit 77
    fi
done
if [ ! -f "$core" ]; then
    echo "FAIL: no core at $core"
    exit 1
fi

work=$(mktemp -d /tmp/tavrin-smoke-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

expect_log() {
    local log=$1 text=$2
    grep -qF -- "$text" "$log" || fail "the log lacks: $text"
}

# A RetroArch of its own: every folder under $1, gl video, no audio.
write_config() {
    local root=$1
    mkdir -p "$root/system" "$root/saves" "$root/states" "$root/shots"
    cat >"$root/retroarch.cfg" <<EOF
system_directory = "$root/system"
savefile_directory = "$root/saves"
savestate_directory = "$root/states"
screenshot_directory = "$root/shots"
video_driver = "gl"
video_threaded = "false"
video_vsync = "false"
video_fullscreen = "false"
video_shared_context = "false"
audio_driver = "null"
audio_enable = "false"
input_driver = "x"
input_joypad_driver = "null"
menu_driver = "rgui"
libretro_log_level = "0"
log_verbosity = "true"
frontend_log_level = "0"
config_save_on_exit = "false"
core_options_path = "$root/retroarch-core-options.cfg"
global_core_options = "true"
game_specific_options = "false"
cache_directory = "$root/cache"
rgui_config_directory = "$root/config"
input_remapping_directory = "$root/remaps"
content_history_path = "$root/history.lpl"
history_list_enable = "false"
pause_nonactive = "false"
video_font_enable = "false"
notification_show_autoconfig = "false"
savestate_auto_load = "false"
savestate_auto_save = "false"
gamemode_enable = "false"
suspend_screensaver_enable = "false"
EOF
}

# RetroArch's GameMode client aborts when it finds no session bus: give it one.
session=()
if command -v dbus-run-session >/dev/null 2>&1; then
    session=(dbus-run-session --)
fi

run_retroarch() {
    local root=$1 content=$2 log=$3 frames=${4:-$frames}
    mkdir -p -m 700 "$root/xdg"
    XDG_RUNTIME_DIR="$root/xdg" MESA_GL_VERSION_OVERRIDE=4.5COMPAT LIBGL_ALWAYS_SOFTWARE=1 GALLIUM_DRIVER=llvmpipe \
        timeout 240 "${session[@]}" xvfb-run -a -s "-screen 0 1280x1024x24" \
        retroarch --verbose --config "$root/retroarch.cfg" -L "$core" "$content" \
        --max-frames="$frames" --max-frames-ss --max-frames-ss-path="$root/shot.png" >"$log" 2>&1
}

# Whether the colour "r g b" in $1 is within 8 of $2 $3 $4 in each channel.
near_colour() {
    local r g b
    read -r r g b <<<"$1"
    [ -n "$b" ] || return 1
    for d in $((r - $2)) $((g - $3)) $((b - $4)); do
        [ "${d#-}" -le 8 ] || return 1
    done
}

# The colour of the middle pixel of a PNG, as "r g b".
middle_colour() {
    pixel_colour "$1" 0.5 0.5
}

# The colour of the pixel of a PNG at fractions $2 of its width and $3 of its
# height from the top-left corner, as "r g b".
pixel_colour() {
    python3 - "$1" "$2" "$3" <<'EOF'
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n', 'not a PNG'
pos, idat, head = 8, b'', None
while pos < len(data):
    n, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b'IHDR':
        head = struct.unpack('>IIBBBBB', body)
    elif kind == b'IDAT':
        idat += body
    pos += 12 + n
w, h, depth, colour = head[:4]
assert depth == 8 and colour in (2, 6), 'unexpected PNG format'
bpp = 3 if colour == 2 else 4
raw = zlib.decompress(idat)
stride = w * bpp
rows, prev, i = [], bytearray(stride), 0
for _ in range(h):
    f = raw[i]
    line = bytearray(raw[i + 1:i + 1 + stride])
    i += 1 + stride
    for x in range(stride):
        a = line[x - bpp] if x >= bpp else 0
        b = prev[x]
        c = prev[x - bpp] if x >= bpp else 0
        if f == 1:
            line[x] = (line[x] + a) & 255
        elif f == 2:
            line[x] = (line[x] + b) & 255
        elif f == 3:
            line[x] = (line[x] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(line)
    prev = line
x = min(int(w * float(sys.argv[2])), w - 1)
y = min(int(h * float(sys.argv[3])), h - 1)
px = rows[y][x * bpp:x * bpp + 3]
print(px[0], px[1], px[2])
EOF
}

# 1. No device.
root="$work/empty"
write_config "$root"
printf 'uid: 0xE000100A\n' >"$root/app.tavrin"
if run_retroarch "$root" "$root/app.tavrin" "$root/log.txt"; then
    expect_log "$root/log.txt" "TAVRIN 0.1.0 libretro core"
    expect_log "$root/log.txt" "Devices installed: 0"
    expect_log "$root/log.txt" "No device installed. Put a firmware dump in $root/system/tavrin/firmware and load content again."
    expect_log "$root/log.txt" "No device installed - not starting the emulator."
else
    fail "RetroArch exited with $? without a device"
fi
[ "$failures" = 0 ] || { echo "--- log without a device:"; cat "$root/log.txt"; }

# 2. The device and shortcut of make synth-device.
root="$work/device"
write_config "$root"
before=$failures
if [ ! -f "$guest_dir/screen_v94.e32" ]; then
    fail "the guest programs are not built in $guest_dir"
# The make of a calling make (make test) must not leak its settings in.
elif ! env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s --no-print-directory -C "$source_dir" synth-device-files \
        BUILD_DIR="$build_dir" OUT="$root/system/tavrin" >"$root/synth.txt" 2>&1; then
    fail "make synth-device could not write the device: $(cat "$root/synth.txt")"
else
    # The device's own shortcut, not the other programs' beside it.
    shortcut=$(sed -n 's/^Start it with: make run CONTENT=//p' "$root/synth.txt" | grep -- '/syn-94\.tavrin$' | head -n 1)
    if [ ! -f "$shortcut" ]; then
        fail "make synth-device named no shortcut: $(cat "$root/synth.txt")"
    elif run_retroarch "$root" "$shortcut" "$root/log.txt"; then
        expect_log "$root/log.txt" "Device: Synthetic 9.4 (SYN-94)"
        expect_log "$root/log.txt" "Frontend GL context ready"
        if grep -qF "Could not start" "$root/log.txt"; then
            fail "the content did not start"
        fi
        if [ -f "$root/shot.png" ]; then
            colour=$(middle_colour "$root/shot.png")
            [ "$colour" = "0 255 0" ] || fail "the screenshot's middle is ($colour), not green"
        else
            fail "RetroArch wrote no screenshot"
        fi
    else
        fail "RetroArch exited with $? on the device"
    fi
fi
[ "$failures" = "$before" ] || { echo "--- log with the device:"; cat "$root/log.txt" 2>/dev/null; }

# The device's further shortcut with suffix $1, from what make synth-device
# printed.
device_shortcut() {
    sed -n 's/^Start it with: make run CONTENT=//p' "$root/synth.txt" 2>/dev/null | grep -- "/syn-94-$1\.tavrin\$" | head -n 1
}

# 3. The OpenGL ES 2.0 program's shortcut of the same device, in the same
# folders. It keeps its window surface to the end: RetroArch unloads the core
# with it alive.
before=$failures
gl_shortcut=$(device_shortcut gl)
gl_log="$root/gl-log.txt"
rm -f "$root/shot.png"
if [ -z "$gl_shortcut" ] || [ ! -f "$gl_shortcut" ]; then
    fail "make synth-device wrote no shortcut to the GL program: $(cat "$root/synth.txt" 2>/dev/null)"
else
    run_retroarch "$root" "$gl_shortcut" "$gl_log" "$gl_frames"
    status=$?
    [ "$status" = 0 ] || fail "RetroArch exited with $status on the GL program"
    expect_log "$gl_log" "Device: Synthetic 9.4 (SYN-94)"
    expect_log "$gl_log" "Frontend GL context ready"
    for crash in "Could not start" "Segmentation fault" "AddressSanitizer" "core dumped" "terminate called"; do
        if grep -qF -- "$crash" "$gl_log"; then
            fail "the log says: $crash"
        fi
    done
    if [ -f "$root/shot.png" ]; then
        colour=$(middle_colour "$root/shot.png")
        [ "$colour" = "255 255 0" ] || fail "the screenshot's middle is ($colour), not the yellow triangle"
        # The screenshot may come from a window of 5-6-5 bits a pixel, where
        # dark blue's 128 reads back as 132.
        colour=$(pixel_colour "$root/shot.png" 0.03 0.03)
        near_colour "$colour" 0 0 128 || fail "the screenshot's corner is ($colour), not dark blue (0 0 128)"
    else
        fail "RetroArch wrote no screenshot of the GL program"
    fi
fi
[ "$failures" = "$before" ] || { echo "--- log with the GL program:"; cat "$gl_log" 2>/dev/null; }

# 4. The tone program's shortcut, recorded. A hardware-rendered core records
# only after its shading (gpu record), and a resized viewport ends the
# recording: the window keeps one size and the aspect the guest's 240 x 320.
# The frames come at the core's 60 Hz, as a frontend with sound runs them,
# for the guest's real-time sound to fill them.
before=$failures
tone_shortcut=$(device_shortcut tone)
tone_log="$root/tone-log.txt"
if ! command -v ffmpeg >/dev/null 2>&1; then
    echo "SKIP step 4: ffmpeg is not installed"
elif [ -z "$tone_shortcut" ] || [ ! -f "$tone_shortcut" ]; then
    fail "make synth-device wrote no shortcut to the tone program: $(cat "$root/synth.txt" 2>/dev/null)"
else
    cat >"$root/record.cfg" <<EOF
video_gpu_record = "true"
vrr_runloop_enable = "true"
video_window_custom_size_enable = "true"
video_window_width = "480"
video_window_height = "640"
aspect_ratio_index = "8"
video_aspect_ratio_auto = "false"
EOF
    mkdir -p -m 700 "$root/xdg"
    XDG_RUNTIME_DIR="$root/xdg" MESA_GL_VERSION_OVERRIDE=4.5COMPAT LIBGL_ALWAYS_SOFTWARE=1 GALLIUM_DRIVER=llvmpipe \
        timeout 240 "${session[@]}" xvfb-run -a -s "-screen 0 1280x1024x24" \
        retroarch --verbose --config "$root/retroarch.cfg" --appendconfig "$root/record.cfg" -L "$core" \
        "$tone_shortcut" --max-frames="$tone_frames" --record "$root/tone.mkv" >"$tone_log" 2>&1
    status=$?
    [ "$status" = 0 ] || fail "RetroArch exited with $status on the tone program"
    expect_log "$tone_log" "Recording to $root/tone.mkv"
    if grep -qF "Recording terminated" "$tone_log"; then
        fail "the recording stopped early"
    fi
    if [ ! -s "$root/tone.mkv" ]; then
        fail "RetroArch recorded nothing"
    elif ! ffmpeg -v error -y -i "$root/tone.mkv" -vn -ac 1 -ar 44100 -f s16le "$root/tone.raw" 2>"$root/ffmpeg.txt"; then
        fail "ffmpeg could not read the recording's audio: $(cat "$root/ffmpeg.txt")"
    else
        # At least a second of sound, whose rising zero crossings come at
        # 1 kHz and whose power lies at 1 kHz.
        verdict=$(python3 - "$root/tone.raw" <<'EOF'
import math, struct, sys
data = open(sys.argv[1], 'rb').read()
a = struct.unpack('<%dh' % (len(data) // 2), data)
rate = 44100
loud = [i for i, x in enumerate(a) if abs(x) > 2000]
if not loud or loud[-1] - loud[0] < rate:
    print('less than a second of sound (%d samples)' % (loud[-1] - loud[0] if loud else 0))
    sys.exit()
seg = a[loud[0]:loud[-1]]
cross = [i for i in range(1, len(seg)) if seg[i - 1] < 0 <= seg[i]]
pitch = (len(cross) - 1) * rate / (cross[-1] - cross[0])
w = 2 * math.pi * 1000.0 / rate
c, s1, s2 = 2 * math.cos(w), 0.0, 0.0
for v in seg:
    s1, s2 = v + c * s1 - s2, s1
share = (s1 * s1 + s2 * s2 - c * s1 * s2) / (len(seg) * sum(v * v for v in seg) / 2)
print('ok' if abs(pitch - 1000.0) < 5.0 and share > 0.9 else 'pitch %.1f Hz, %.3f of the power at 1 kHz' % (pitch, share))
EOF
)
        [ "$verdict" = ok ] || fail "the recording's audio is not the tone: $verdict"
    fi
fi
[ "$failures" = "$before" ] || { echo "--- log with the tone program:"; cat "$tone_log" 2>/dev/null; }

# 5. The green screen with a window group, filtered through the settings of
# its application (UID 0xE00010A8).
before=$failures
group_shortcut=$(device_shortcut group)
group_log="$root/group-log.txt"
rm -f "$root/shot.png"
if [ -z "$group_shortcut" ] || [ ! -f "$group_shortcut" ]; then
    fail "make synth-device wrote no shortcut to the window-group program: $(cat "$root/synth.txt" 2>/dev/null)"
else
    mkdir -p "$root/system/tavrin/compat"
    printf 'screen-upscale-method: 1\nfilter-shader-path: grayscale\n' >"$root/system/tavrin/compat/E00010A8.yml"
    if run_retroarch "$root" "$group_shortcut" "$group_log"; then
        expect_log "$group_log" "Device: Synthetic 9.4 (SYN-94)"
        if grep -qF "Could not start" "$group_log"; then
            fail "the window-group program did not start"
        fi
        if [ -f "$root/shot.png" ]; then
            # Green's luma: 0.587 of 255.
            colour=$(middle_colour "$root/shot.png")
            near_colour "$colour" 150 150 150 || fail "the screenshot's middle is ($colour), not grey (150 150 150)"
        else
            fail "RetroArch wrote no screenshot of the filtered screen"
        fi
    else
        fail "RetroArch exited with $? on the window-group program"
    fi
fi
[ "$failures" = "$before" ] || { echo "--- log with the filtered screen:"; cat "$group_log" 2>/dev/null; }

if [ "$failures" != 0 ]; then
    exit 1
fi
echo "PASS"
