// One file of a many-files run and its output: the output folder and the
// folders below it that --parents keeps, the checks that the output is no
// other file's and replaces no input, --update, and the output written
// unnamed (or under a temporary name), put in place once complete and
// removed otherwise.
#pragma once

#include "app/batch_internal.h"
#include "app/name_buffer.h"

// Makes the folder and the folders above it that are missing, and opens
// it; with sync, each folder made is put on disk in its parent.
int batch_make_directory(NameBuffer* path, bool sync);

// Closes the folder the output of the worker's last file was in, unless it
// is the output folder itself.
void batch_close_output_folder(Worker& w);

// The conversion of one file (run by pm_convert).
void batch_convert_file(void* worker);
