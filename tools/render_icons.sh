#!/bin/sh
# Renders the program's icon from icons/icon.svg into the committed PNGs. The build decodes
# icons/32x32.png into the default window icon, so run this whenever the drawing changes.
set -eu
icons=$(cd "$(dirname "$0")/../icons" && pwd)
for size in 32 128; do
  rsvg-convert -w "$size" -h "$size" -f png -o "$icons/${size}x${size}.png" "$icons/icon.svg"
done
