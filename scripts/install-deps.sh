#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, from one list.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
packages=$(grep -vE '^\s*(#|$)' "$here/debian-packages.txt" | tr '\n' ' ')
sudo_cmd=""
if [ "$(id -u)" -ne 0 ]; then sudo_cmd="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo_cmd apt-get update -qq
# shellcheck disable=SC2086
$sudo_cmd apt-get install -y -qq --no-install-recommends $packages
