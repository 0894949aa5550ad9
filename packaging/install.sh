#!/bin/sh
# make install and make uninstall. Installing keeps a record of what it
# placed: the files, and the folders it had to make, so that uninstalling
# removes exactly those (a folder only when it is empty by then).
#
#   install.sh install BUILD PREFIX RECORD
#   install.sh uninstall RECORD
#
# RECORD is a folder: RECORD/files and RECORD/folders, one path a line,
# deepest folder first. DESTDIR, when set, is honoured as CMake does.
set -eu

install_tree() {
    build=$1
    prefix=$2
    record=$3
    case $prefix in
    /*) ;;
    *) prefix=$(pwd)/$prefix ;;
    esac
    destdir=${DESTDIR:-}
    # A trial install into a folder of its own names every path the real
    # one places, without touching the prefix: the folders among them that
    # are missing now are the ones the real install makes.
    stage=$record/stage
    rm -rf "$stage"
    mkdir -p "$stage"
    DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null
    (cd "$stage" && find . ! -type d) | while IFS= read -r path; do
        printf '%s\n' "$destdir${path#.}"
    done >"$record/files.new"
    (cd "$stage" && find . -mindepth 1 -type d) | while IFS= read -r path; do
        [ -d "$destdir${path#.}" ] || printf '%s\n' "$destdir${path#.}"
    done >"$record/folders.new"
    rm -rf "$stage"

    cmake --install "$build" --prefix "$prefix" --strip

    # Folders made by an earlier install into the same places stay on the
    # record; a parent sorts before its children, so reversed, the deepest
    # come first.
    if [ -f "$record/folders" ]; then cat "$record/folders" >>"$record/folders.new"; fi
    sort -ru "$record/folders.new" >"$record/folders"
    rm -f "$record/folders.new"
    mv "$record/files.new" "$record/files"
}

uninstall_tree() {
    record=$1
    if [ ! -f "$record/files" ]; then
        echo "make uninstall: no record of an install in '$record' (make install writes it)" >&2
        exit 1
    fi
    while IFS= read -r file || [ -n "$file" ]; do
        if [ -e "$file" ] || [ -L "$file" ]; then
            echo "-- Removing: $file"
            rm -f "$file"
        fi
    done <"$record/files"
    if [ -f "$record/folders" ]; then
        while IFS= read -r folder || [ -n "$folder" ]; do
            # Only when empty: something else may have been put there since.
            if [ -d "$folder" ] && rmdir "$folder" 2>/dev/null; then
                echo "-- Removing: $folder/"
            fi
        done <"$record/folders"
    fi
    rm -rf "$record"
}

case ${1:-} in
install) shift; install_tree "$@" ;;
uninstall) shift; uninstall_tree "$@" ;;
*)
    echo "usage: $0 install BUILD PREFIX RECORD | uninstall RECORD" >&2
    exit 2
    ;;
esac
