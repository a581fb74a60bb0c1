#!/bin/sh
# The README's entry point, for a machine that may not even have make:
# installs the Debian packages that building, running and testing need
# (make and cmake among them; scripts/install-deps), then runs make with the
# same arguments, e.g. ./make.sh run, ./make.sh test.
set -eu
cd "$(dirname "$0")"
scripts/install-deps
exec make "$@"
