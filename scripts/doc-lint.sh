#!/bin/sh
# Checks the manual pages: mandoc's lint, then groff's warnings and man's own
# rendering must report nothing. Installs mandoc when it is missing. Then
# checks that statements once found wrong stay corrected in the documents.
# (The README's examples are checked against the program by the system tests,
# DocumentedSiteTest, and its table of installed files by install-check.sh.)
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh mandoc groff-base man-db

problems=$(mktemp)
trap 'rm -f "$problems"' EXIT

for page in docs/httpd.8 docs/httpd-log.1; do
    : >"$problems"
    mandoc -T lint -W warning "$page" >"$problems" 2>&1 || true
    groff -man -ww -z -Tutf8 "$page" >>"$problems" 2>&1 || true
    # man -l formats the page as a reader sees it; its warnings go to standard error.
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>>"$problems" >/dev/null || true

    if [ -s "$problems" ]; then
        cat "$problems" >&2
        echo "doc-lint: $page has warnings" >&2
        exit 1
    fi
    echo "doc-lint: $page is clean"
done

# What a document must say, or must no longer say.
says() {
    grep -q -F -- "$2" "$1" || echo "$1 no longer says: $2" >>"$problems"
}
never_says() {
    if grep -q -F -- "$2" "$1"; then echo "$1 says again: $2" >>"$problems"; fi
}
page=docs/httpd.8
# Program paths are one argument, blanks and all.
never_says README.md "must not contain blanks"
# Exit code 1 also comes after a second stop signal; Error Create Thread never
# ends the process.
never_says "$page" "exits with 1 only"
says "$page" "This text never ends the process."
# The log is Shift_JIS; a UTF-8 terminal needs it converted.
says README.md "iconv -f CP932 -t UTF-8 httpd.log"
# A service key without ImagePath sends the server to the drive's root.
says README.md 'exists without an `ImagePath` value'
# A browser shows its own page for a reply without a status line.
says examples/site/htdocs/index.html "shows its own error page"

# A manual page sends its reader only to sections it has.
for page in docs/httpd.8 docs/httpd-log.1; do
    for section in SYNOPSIS DESCRIPTION OPTIONS FILES ENVIRONMENT DIAGNOSTICS \
        "CONSOLE MESSAGES" SIGNALS "EXIT STATUS" EXAMPLES "SEE ALSO"; do
        if grep -v '^\.SH' "$page" | grep -q -w -- "$section" &&
            ! grep -q -x -- ".SH $section" "$page"; then
            echo "$page refers to a section it lacks: $section" >>"$problems"
        fi
    done
done

if [ -s "$problems" ]; then
    cat "$problems" >&2
    echo "doc-lint: the documents have problems" >&2
    exit 1
fi
echo "doc-lint: the documents' statements are clean"
