#!/bin/sh
# Builds the Windows executable with mingw-w64 and tests it under Wine: the
# Windows unit tests run as Windows programs, and the system tests run natively
# against build-win/httpd.exe started through Wine. Everything runs in a fresh
# Wine prefix that is removed at the end. Exits non-zero on any failure.
set -eu

cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-2}
build=${WIN_BUILD_DIR:-build-win}
started=$(date +%s)

sh scripts/install-deps.sh g++-mingw-w64-x86-64-posix wine wine64 googletest

echo "== cross build"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
cmake --build "$build" -j "$jobs"

echo "== native system tests with the Windows cases"
cmake -S . -B "$build/native" -G Ninja -DHTTPD_WINE_SYSTEM_TESTS=ON >/dev/null
cmake --build "$build/native" -j "$jobs" --target system_tests

WINEPREFIX=$(mktemp -d)
WINEDEBUG=-all
export WINEPREFIX WINEDEBUG
# The prefix's own server is persistent while the tests start and end many
# Windows processes, and is ended with the prefix.
cleanup() {
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT INT TERM

echo "== preparing the Wine prefix $WINEPREFIX"
wineserver -p
wineboot -i >/dev/null 2>&1

echo "== unit tests under Wine"
(cd "$build/tests" && wine ./unit_tests.exe)

# The log reader of the Windows build writes what the Linux one writes, from a
# file and from standard input, with the zone's offset of each line's own
# time (Wine takes the zone from TZ).
echo "== httpd-log.exe against the native httpd-log"
sample="$WINEPREFIX/httpd.log"
windows_log="$(cd "$build" && pwd)/httpd-log.exe"
printf '%s\r\n' \
    '2026/01/15 12:00:00.000 127.000.000.001  GET c:\www\a.html[/a.html] Data:x=1' \
    '2026/07/15 12:00:00.000 127.000.000.002 PUT  501 Not Implemented' \
    'not a record' >"$sample"
for zone in EST5EDT,M3.2.0,M11.1.0 JST-9; do
    native=$(TZ=$zone "$build/native/httpd-log" --all "$sample" 2>&1)
    from_file=$(cd "$WINEPREFIX" && TZ=$zone wine "$windows_log" --all httpd.log 2>&1)
    from_input=$(TZ=$zone wine "$windows_log" --all <"$sample" 2>&1 |
        sed 's/standard input:/httpd.log:/')
    native=$(printf '%s\n' "$native" | sed "s|$sample:|httpd.log:|")
    if [ "$from_file" != "$native" ] || [ "$from_input" != "$native" ]; then
        printf 'httpd-log differs under TZ=%s:\n%s\n--\n%s\n--\n%s\n' \
            "$zone" "$native" "$from_file" "$from_input" >&2
        exit 1
    fi
done

# The whole system suite runs against the Windows build; where the Windows
# build differs by design, the tests ask tests/blackbox/harness.h (namespace
# target). Left out, because Wine cannot do what they need:
# - ConnectionTest.EachConnectionLeavesItsLine,
#   DocumentedSiteTest.LogShowsOneLineOfEachKind and
#   StartupTest.DefaultsHoldBesideThePort reset a connection and expect its
#   line with 10054: Wine reports a reset as an orderly close (0), and a
#   connection reset before it was taken never reaches the server under Wine.
# - CgiTest.PerlScriptsRunThroughTheirInterpreter and
#   BlankInPathTest.PathsWithBlanksRunWhole need a Perl interpreter and a
#   POSIX shell as CGI interpreters, which a Wine prefix lacks. Their Windows
#   counterparts are the unit tests CommandLineOf.* (quoted paths checked
#   against the system's own splitter) and
#   WindowsCgiTest.TextModeAndBinaryModePrograms (a decoy at the unquoted
#   first word); the other tests skip their Perl cases (target::has_perl).
# - StopTest.SecondSignalEndsAtOnce and SecondSignalLeavesNoProcessOfTheRun
#   need two stop signals in a row: Wine
#   ends the program at once on SIGTERM, and a second SIGINT sent before the
#   first is taken merges with it, while the Windows build shows nothing when
#   it takes the first. The other stop tests use SIGINT, which Wine turns into
#   Ctrl-C (target::stop_signals).
# - HostileClientTest.ThreadShortageIsNeverFatal, DescriptorShortageIsWaitedOut,
#   DescriptorsHeldInServiceAreWaitedFor, BurstOfReadyConnectionsNeverGets404,
#   FullLogKeepsOnlyWholeLines, FileSizeLimitNeverEndsTheServer and
#   FileSizeLimitOnARedirectedConsoleNeverEndsTheServer set
#   POSIX resource limits (threads, descriptors, file size) on the process
#   they start, which under Wine is the launcher: the Windows program meets
#   Wine's own limits, not those. The Windows build's watcher of waiting
#   connections runs in the other hostile client tests; its cut-back of a
#   short log write is not exercised here.
# - HostileClientTest.FloodOfSilentConnectionsIsTakenInAtOnce: its 3,000
#   connections are made at once all the same (the backlog is the system's),
#   but under Wine each accept and the setting up of its socket are round
#   trips to the Wine server, so taking them all in takes 0.6 to 9 s here, and
#   the Windows build's watcher looks at every waiting connection on each
#   network event, so their 3,000 ends at the close keep it busy for seconds.
echo "== system tests against httpd.exe under Wine"
filter='*'
filter="$filter-ConnectionTest.EachConnectionLeavesItsLine"
filter="$filter:DocumentedSiteTest.LogShowsOneLineOfEachKind"
filter="$filter:StartupTest.DefaultsHoldBesideThePort"
filter="$filter:CgiTest.PerlScriptsRunThroughTheirInterpreter"
filter="$filter:BlankInPathTest.PathsWithBlanksRunWhole"
filter="$filter:StopTest.SecondSignalEndsAtOnce"
filter="$filter:StopTest.SecondSignalLeavesNoProcessOfTheRun"
filter="$filter:HostileClientTest.ThreadShortageIsNeverFatal"
filter="$filter:HostileClientTest.DescriptorShortageIsWaitedOut"
filter="$filter:HostileClientTest.DescriptorsHeldInServiceAreWaitedFor"
filter="$filter:HostileClientTest.FullLogKeepsOnlyWholeLines"
filter="$filter:HostileClientTest.BurstOfReadyConnectionsNeverGets404"
filter="$filter:HostileClientTest.FloodOfSilentConnectionsIsTakenInAtOnce"
filter="$filter:HostileClientTest.FileSizeLimitNeverEndsTheServer"
filter="$filter:HostileClientTest.FileSizeLimitOnARedirectedConsoleNeverEndsTheServer"
HTTPD_LAUNCHER=wine \
HTTPD_BINARY="$root/$build/httpd.exe" \
HTTPD_WIN_FIXTURE_DIR="$root/$build/fixtures" \
    "$build/native/tests/system_tests" --gtest_filter="$filter"

echo "== Windows tests passed in $(($(date +%s) - started)) s"
