#!/bin/sh
# Turns CHANGELOG.md into the package's changelog, in Debian's format and
# compressed as Debian wants it (gzip -9n: no name, no time stamp).
#
#   debian-changelog.sh CHANGELOG.md PACKAGE "NAME <ADDRESS>" OUTPUT.gz
#
# CHANGELOG.md holds a heading "## VERSION (YYYY-MM-DD)" per release,
# newest first, and under it bullets "- text" whose continuation lines are
# indented by two spaces. Anything else (the title, the introduction) is
# left out. Each entry is dated at midnight UTC of its release day; when
# several releases share a day, each is a minute later than the one before
# it, since Debian wants every entry newer than the next.
set -eu
[ $# -eq 4 ] || { echo "usage: $0 CHANGELOG.md PACKAGE MAINTAINER OUTPUT.gz" >&2; exit 2; }
input=$1 package=$2 maintainer=$3 output=$4

text=$(
    LC_ALL=C awk -v package="$package" -v maintainer="$maintainer" '
        function close_entry() {
            if (version == "") return
            if (items == 0) fail("release " version " lists no change")
            # Releases of this day still to come in the file are older.
            minute = --releases_on[day]
            cmd = sprintf("LC_ALL=C date -u -R -d \"%s 00:%02d:00 UTC\"", day, minute)
            if ((cmd | getline stamp) <= 0) fail("bad date " day " of " version)
            close(cmd)
            printf "\n -- %s  %s\n", maintainer, stamp
            version = ""
        }
        function fail(message) {
            printf "%s:%d: %s\n", FILENAME, FNR, message > "/dev/stderr"
            failed = 1
            exit 1
        }
        NR == FNR {
            if (/^## /) releases_on[substr($3, 2, 10)]++
            next
        }
        /^## / {
            close_entry()
            if ($0 !~ /^## [0-9][0-9A-Za-z.+~]* \([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]\)$/)
                fail("a release heading is \"## VERSION (YYYY-MM-DD)\"")
            version = $2
            day = substr($3, 2, 10)
            if (entries++) print ""
            printf "%s (%s) unstable; urgency=medium\n\n", package, version
            items = 0
            next
        }
        version == "" { next }
        /^- / { print "  * " substr($0, 3); items++; next }
        /^  [^ ]/ && items { print "    " substr($0, 3); next }
        /^$/ { next }
        { fail("not a bullet or its continuation: " $0) }
        END {
            if (failed) exit 1
            close_entry()
            if (entries == 0) fail("no release heading")
        }
    ' "$input" "$input"
)
printf '%s\n' "$text" | gzip -9n > "$output.tmp"
mv "$output.tmp" "$output"
