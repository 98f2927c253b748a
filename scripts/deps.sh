#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, skipping the
# ones already there; as root, or through sudo for another user. With
# --program, only those that building and running the chat-bot program need
# (scripts/run.sh).
set -euo pipefail

# What the program needs to build and run.
PROGRAM_PACKAGES=(
  g++ cmake ninja-build pkg-config make
  libssl-dev openssl ca-certificates zlib1g-dev libidn2-dev netbase
  libkrb5-dev
  libasound2-dev libmpg123-dev libespeak-ng-dev
  qt6-base-dev
)

PACKAGES=(
  "${PROGRAM_PACKAGES[@]}"
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 curl iproute2
  dante-server microsocks
  gss-ntlmssp python3-gssapi squid
  python3-jwt python3-cryptography python3-botocore python3-autobahn
  nodejs node-ws
  publicsuffix
  tinyproxy apache2-utils pv
  nlohmann-json3-dev rapidjson-dev
  espeak-ng sox lame
  wrk nginx libcpp-httplib-dev
  libcurl4-openssl-dev
  python3-hpack python3-hyperframe libnghttp2-dev
  python3-websockets
  python3-h2 nghttp2-client nghttp2-server
  python3-oauthlib xdg-utils python3-requests python3-requests-oauthlib
  xvfb xauth x11-utils openbox trayer
)
if [ "${1:-}" = "--program" ]; then
  PACKAGES=("${PROGRAM_PACKAGES[@]}")
fi
if [ -n "${QZV_EXTRA_PACKAGES:-}" ]; then
  # shellcheck disable=SC2206
  PACKAGES+=(${QZV_EXTRA_PACKAGES})
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo > /dev/null; then
      echo "Missing Debian packages; install them as root: apt-get install --no-install-recommends ${missing[*]}" >&2
      exit 1
    fi
    SUDO="sudo"
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
