#!/usr/bin/env bash
# Builds murmora_<version>_<arch>.deb from a built CMake tree: every install rule of the
# tree laid out under /usr, binaries stripped, and a control file whose Depends holds the
# libraries dpkg-shlibdeps finds in the binaries plus what the program loads at run time.
#
#   tools/package_deb.sh --build-dir DIR --version VERSION --out DIR [--program FILE]
#
# --program puts another build of the program at /usr/bin/murmora, and the windowed library
# laid out beside it as installed (../lib/murmora/libmurmora-app.so) under /usr/lib/murmora
# (the tests package builds that differ only in version and updater key this way).
set -euo pipefail

build_dir="" version="" out="" program=""
while (($#)); do
  case $1 in
    --build-dir) build_dir=$2 ;;
    --version) version=$2 ;;
    --out) out=$2 ;;
    --program) program=$2 ;;
    *) echo "package_deb.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
[[ -n $build_dir && -n $version && -n $out ]] || { echo "usage: $0 --build-dir DIR --version VERSION --out DIR [--program FILE]" >&2; exit 2; }

# Loaded at run time, so no linker records them: the tray's indicator library, the
# GStreamer plugins WebKit records the microphone with (MP4/Opus on GStreamer 1.22,
# through PulseAudio), and gsettings for the GNOME keybinding.
run_time_depends="libayatana-appindicator3-1, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good,\
 gstreamer1.0-plugins-bad, gstreamer1.0-libav, gstreamer1.0-pulseaudio, libglib2.0-bin"
# Updates are installed with pkexec dpkg -i when the program does not run as root.
recommends="pkexec"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
umask 022

DESTDIR=$root cmake --install "$build_dir" --prefix /usr >/dev/null
if [[ -n $program ]]; then
  install -m 0755 "$program" "$root/usr/bin/murmora"
  install -m 0644 "$(dirname "$program")/../lib/murmora/libmurmora-app.so" "$root/usr/lib/murmora/libmurmora-app.so"
fi
if [[ -e $root/usr/local ]]; then
  echo "package_deb.sh: an install rule writes under /usr/local" >&2
  exit 1
fi

# Stripped as Debian's own packages are (dh_strip); the ELF files are also what
# dpkg-shlibdeps reads.
mapfile -t elf_files < <(find "$root" -type f -exec sh -c 'head -c4 "$1" | grep -q "^.ELF"' sh {} \; -print | sort)
for file in "${elf_files[@]}"; do
  strip --remove-section=.comment --remove-section=.note --strip-unneeded "$file"
done

# dpkg-shlibdeps reads the package's name from a debian/control; the program's own
# shared libraries, if any, are looked up in the package.
mkdir -p "$work/src/debian"
printf 'Source: murmora\n\nPackage: murmora\nArchitecture: any\n' >"$work/src/debian/control"
library_dirs=()
while IFS= read -r dir; do library_dirs+=("-l$dir"); done < <(find "$root" -name '*.so*' -type f -printf '%h\n' | sort -u)
shlibs=$(cd "$work/src" && dpkg-shlibdeps -O "${library_dirs[@]}" "${elf_files[@]}" 2>"$work/shlibdeps.err") || {
  cat "$work/shlibdeps.err" >&2
  exit 1
}
shlibs=${shlibs#shlibs:Depends=}

mkdir -p "$root/DEBIAN"
(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
cat >"$root/DEBIAN/control" <<EOF
Package: murmora
Version: $version
Architecture: $(dpkg --print-architecture)
Maintainer: Murmora developers <packages@murmora.app>
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $shlibs, $run_time_depends
Recommends: $recommends
Section: sound
Priority: optional
Description: Dictate anywhere, powered by Groq Whisper
 Murmora sits in the notification area. Its global shortcut (Ctrl+Alt+Space by
 default) or "murmora --toggle" opens a small overlay that records the
 microphone; a second press sends the speech to the Groq Whisper service, which
 transcribes it (or translates it into English), and the text is pasted into
 the application that has the keyboard focus.
EOF
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
mkdir -p "$out"
dpkg-deb --root-owner-group -Zxz --build "$root" "$out/murmora_${version}_$(dpkg --print-architecture).deb" >/dev/null
echo "$out/murmora_${version}_$(dpkg --print-architecture).deb"
