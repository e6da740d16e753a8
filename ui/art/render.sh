#!/bin/sh
# Renders the logo into public/ with the bundled Poppins Bold (run from anywhere, after
# npm ci). The PNG is committed; this is only needed when the drawing changes.
set -eu
ui=$(cd "$(dirname "$0")/.." && pwd)
fonts=$(mktemp -d)
trap 'rm -rf "$fonts"' EXIT
node "$ui/art/woff-to-sfnt.mjs" \
  "$ui/node_modules/@fontsource/poppins/files/poppins-latin-700-normal.woff" "$fonts/poppins-bold.ttf"
cat > "$fonts/fonts.conf" <<CONF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig><dir>$fonts</dir><cachedir>$fonts/cache</cachedir></fontconfig>
CONF
FONTCONFIG_FILE="$fonts/fonts.conf" rsvg-convert -w 280 -h 64 -f png \
  -o "$ui/public/murmora-logo-horizontal.png" "$ui/art/murmora-logo-horizontal.svg"
