#!/usr/bin/env bash
# Runs the chat-bot program on a Debian 12 desktop: installs the Debian
# packages it needs (only those missing; through sudo when not run as root),
# builds it when its sources changed, and starts it. It records from ALSA's
# default capture device and plays through ALSA's default output. It runs in
# its build folder, so its settings file (OpenAIChatBot.ini, beside the
# program), the recording and the spoken answers stay there.
#   QZV_RUN_BUILD_DIR  build folder (default: build-program)
set -euo pipefail
cd "$(dirname "$0")/.."

# Its windows and tray need a desktop; without one, say so before anything
# is installed or built.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "The program needs a desktop session (neither DISPLAY nor WAYLAND_DISPLAY is set); scripts/demo.sh --check shows a whole turn without one." >&2
  exit 1
fi

scripts/deps.sh --program

BUILD_DIR=$(realpath -m "${QZV_RUN_BUILD_DIR:-build-program}")
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZV_BUILD_TESTS=OFF -DQZV_BUILD_BENCH=OFF
fi
cmake --build "$BUILD_DIR" --target OpenAIChatBot

cd "$BUILD_DIR/app"
exec ./OpenAIChatBot "$@"
