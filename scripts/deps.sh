#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, skipping the
# ones already there.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config make
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev openssl zlib1g-dev libidn2-dev netbase
  python3 curl iproute2
  dante-server microsocks
  gss-ntlmssp libkrb5-dev python3-gssapi squid
  python3-jwt python3-cryptography python3-botocore
  publicsuffix
  tinyproxy apache2-utils pv
  nlohmann-json3-dev rapidjson-dev
  libasound2-dev libmpg123-dev libespeak-ng-dev espeak-ng sox lame
  wrk nginx libcpp-httplib-dev
  libcurl4-openssl-dev
)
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
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
