#!/bin/sh
# Installs into a temporary directory as a packager would (make install
# DESTDIR=...), checks that the listed files are there, verifies the systemd
# unit against that staging tree, then builds the Debian package and checks
# that it has no maintainer scripts and only its own files.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
sh scripts/install-deps.sh systemd man-db dpkg-dev lintian

stage=$(mktemp -d)
root=$(mktemp -d)
trap 'rm -rf "$stage" "$root"' EXIT

make install BUILD_DIR="$BUILD_DIR" DESTDIR="$stage" PREFIX=/usr
for file in usr/sbin/httpd usr/sbin/httpd-check usr/bin/httpd-log etc/httpd/vostrel.ini \
    usr/lib/systemd/system/httpd.service \
    usr/share/man/man8/httpd.8.gz usr/share/man/man8/httpd-check.8.gz usr/share/man/man1/httpd-log.1.gz \
    usr/share/httpd/site/htdocs/index.html \
    usr/share/httpd/site/htdocs/form.html usr/share/httpd/site/htdocs/form.pl \
    usr/lib/httpd/cgi-bin/form.exe usr/share/httpd/site/cgi-src/form.c \
    usr/share/doc/tevrano-httpd/copyright usr/share/doc/tevrano-httpd/changelog.gz; do
    [ -f "$stage/$file" ] || { echo "install-check: $file is missing" >&2; exit 1; }
done
[ -x "$stage/usr/lib/httpd/cgi-bin/form.exe" ] || { echo "install-check: form.exe is not executable" >&2; exit 1; }
grep -q '^WEBROOT=/usr/share/httpd/site/htdocs$' "$stage/etc/httpd/vostrel.ini"
grep -q '^WEBCGI=/usr/lib/httpd/cgi-bin$' "$stage/etc/httpd/vostrel.ini"
grep -q '^LOGNAME=/var/log/httpd/httpd.log$' "$stage/etc/httpd/vostrel.ini"
grep -q '^ExecStartPre=/usr/sbin/httpd-check$' "$stage/usr/lib/systemd/system/httpd.service"
# Lintian reads overrides only from packages: an install has none.
if [ -e "$stage/usr/share/lintian" ]; then
    echo "install-check: make install put lintian overrides in place" >&2
    exit 1
fi

# The unit is verified in a copy of the staging tree that also holds the
# system's own units, which it refers to (sysinit.target and the like); its
# Documentation= must name a manual page of the staging tree.
cp -a "$stage/." "$root/"
cp -an /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" \
    "$root/usr/lib/systemd/system/httpd.service"

make package BUILD_DIR="$BUILD_DIR"
deb=$(ls "$BUILD_DIR"/package/*.deb)
control=$(dpkg-deb -I "$deb")
for script in preinst postinst prerm postrm config triggers; do
    if echo "$control" | grep -q " $script\$\| $script "; then
        echo "install-check: the package has a $script script" >&2
        exit 1
    fi
done
[ "$(dpkg-deb -I "$deb" conffiles)" = /etc/httpd/vostrel.ini ]
# Every file of the package lies in a place that the package owns. The listing
# is taken first, on its own, so that a failing dpkg-deb fails the check instead
# of leaving nothing to object to.
listing=$(dpkg-deb -c "$deb")
names=$(printf '%s\n' "$listing" | awk '{print $6}')
printf '%s\n' "$names" | grep -q -x './usr/sbin/httpd' ||
    { echo "install-check: the package has no usr/sbin/httpd" >&2; exit 1; }
if printf '%s\n' "$names" | grep -v -E \
    '^\./(etc/|etc/httpd/.*|usr/|usr/bin/(httpd-log)?|usr/sbin/(httpd|httpd-check)?|usr/lib/(systemd/(system/(httpd\.service)?)?)?|usr/lib/httpd/.*|usr/share/|usr/share/(httpd|doc/tevrano-httpd)/.*|usr/share/man/(man8/((httpd|httpd-check)\.8\.gz)?|man1/(httpd-log\.1\.gz)?)?|usr/share/doc/|usr/share/lintian/(overrides/(tevrano-httpd)?)?)$'; then
    echo "install-check: the package holds files of others" >&2
    exit 1
fi
printf '%s\n' "$names" | grep -q -x './usr/share/lintian/overrides/tevrano-httpd' ||
    { echo "install-check: the package has no lintian overrides" >&2; exit 1; }
# The README's table of installed paths covers every file of the package.
table=$(sed -n '/^| Path | What |$/,/^$/p' README.md | cut -d '|' -f 2 | tr -s ' ,`' '\n\n\n' | grep '^/')
for name in $(printf '%s\n' "$names" | grep -v '/$' | sed 's/^\.//'); do
    covered=no
    for path in $table; do
        case "$name" in "$path" | "$path"/*) covered=yes ;; esac
    done
    [ "$covered" = yes ] || { echo "install-check: the README's table lacks $name" >&2; exit 1; }
done
# Debian's own checks of a package: no error and no warning.
lintian --fail-on error,warning "$deb"
echo "install-check: install, unit and package are fine ($deb)"
