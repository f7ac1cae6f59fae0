# The screen sharing tests' checks of a decoded picture (a binary PPM the answering side saves)
# against the colour bars of tests/e2e/screen_pattern. Source it after lib.sh.

# R G B of pixel X Y in a binary PPM.
pixel() { # file x y
  local width header
  width=$(sed -n 2p "$1" | cut -d' ' -f1)
  header=$(head -3 "$1" | wc -c)
  tail -c +$((header + ($3 * width + $2) * 3 + 1)) "$1" | head -c 3 | od -An -tu1 | xargs
}
# Whether the picture in FILE is WIDTH×HEIGHT and has the pattern's eight bars in order.
shows_bars() { # file width height
  # A copy: the answering side replaces the file twice a second.
  cp "$1" "$work/check.ppm" 2>/dev/null || return 1
  set -- "$work/check.ppm" "$2" "$3"
  [ -s "$1" ] && [ "$(sed -n 2p "$1")" = "$2 $3" ] || return 1
  local expected=("255 255 255" "255 255 0" "0 255 255" "0 255 0" "255 0 255" "255 0 0" "0 0 255" "0 0 0")
  local i r g b er eg eb
  for i in "${!expected[@]}"; do
    read -r r g b <<<"$(pixel "$1" $(( $2 * (2 * i + 1) / 16 )) $(( $3 / 2 )))"
    read -r er eg eb <<<"${expected[$i]}"
    for d in $((r - er)) $((g - eg)) $((b - eb)); do [ "${d#-}" -le 40 ] || return 1; done
  done
}
wait_until() { # seconds command...
  local seconds=$1; shift
  for _ in $(seq 1 $((seconds * 5))); do "$@" && return 0; sleep 0.2; done
  return 1
}
frame_size() { sed -n 2p "$work/frame.ppm" 2>/dev/null; }
# What the answering side saved last ($work/frame.ppm): the pattern's 640×360 window, or a
# picture that is not it (the test camera's).
shows_window() { shows_bars "$work/frame.ppm" 640 360; }
shows_camera() { [ -s "$work/frame.ppm" ] && ! shows_window; }
