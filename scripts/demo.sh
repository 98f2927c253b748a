#!/usr/bin/env bash
# Shows the chat-bot program through one whole turn without keys, network
# or microphone (test tooling, not a feature): builds the demonstration
# build (the program's windows with an entry of its own under
# tests/app/support/), which starts the tests' HTTPS stand-in, routes the web
# services' host names to it, trusts its authority for the run, keeps its
# settings in a folder of its own, plays a WAV file (made with espeak-ng and
# sox unless given) as the microphone, and plays the answer through the
# sound device, or into nothing when there is none.
#   scripts/demo.sh [--wave FILE] [--say TEXT] [--provider system|google|amazon]
#   scripts/demo.sh --check ...   no window, no sound: one turn, the log
#                                 printed, exit status 0 when it was whole
#   QZV_DEMO_BUILD_DIR  build folder (default: build-demo)
set -euo pipefail

# Paths given are taken from where the script was started.
args=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--wave" ] && [ $# -gt 1 ]; then
    args+=("$1" "$(realpath -m "$2")")
    shift 2
  else
    args+=("$1")
    shift
  fi
done

cd "$(dirname "$0")/.."
scripts/deps.sh

BUILD_DIR=$(realpath -m "${QZV_DEMO_BUILD_DIR:-build-demo}")
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZV_BUILD_BENCH=OFF
fi
cmake --build "$BUILD_DIR" --target OpenAIChatBotDemo

check=0
for a in ${args[@]+"${args[@]}"}; do
  if [ "$a" = "--check" ]; then check=1; fi
done
if [ "$check" = 1 ]; then
  # The program ends itself within a minute of its start; this bounds the
  # whole run in case it does not.
  exec timeout --kill-after=10 180 "$BUILD_DIR/app/OpenAIChatBotDemo" ${args[@]+"${args[@]}"}
fi
exec "$BUILD_DIR/app/OpenAIChatBotDemo" ${args[@]+"${args[@]}"}
