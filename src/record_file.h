// SPDX-License-Identifier: ISC
// Where the trace and the capture go: a file appended to, or a fifo read live, which
// a start that fails takes back if it made it.
#pragma once

struct RecordFile {
	int fd = -1;
	bool created = false;  // the file was not there before
	char path[4096] = "";
};

bool record_file_open(RecordFile &file, const char *path, bool may_create);
void record_file_undo(RecordFile &file);
