// SPDX-License-Identifier: ISC
#include "record_file.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Read and write, a fifo opens at once without a reader, who may come later.
// False with errno set.
bool record_file_open(RecordFile &file, const char *path, bool may_create)
{
	struct stat st {};
	const bool there = stat(path, &st) == 0;
	const int mode = there && S_ISFIFO(st.st_mode) ? O_RDWR : O_WRONLY | O_APPEND | O_CREAT;
	file.fd = open(path, mode | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
	file.created = may_create && !there && file.fd >= 0 && strlen(path) < sizeof file.path;
	if (file.created)
		snprintf(file.path, sizeof file.path, "%s", path);
	return file.fd >= 0;
}

void record_file_undo(RecordFile &file)
{
	if (file.fd < 0)
		return;
	close(file.fd);
	file.fd = -1;
	if (file.created)
		unlink(file.path);
}
