// The board's files in the device directory, as every device reads and
// writes them: regular files only, never followed through a link (nothing
// outside the directory is touched), and opened without waiting (a FIFO
// there would block the start).
#pragma once

#include <stddef.h>

#include <string>

namespace sim {

// Opens the file at a host path with the open flags; -1 with errno when it
// cannot, or when it is no regular file.
int OpenDeviceFile(const std::string& path, int flags);

// Why a board's file could not be had (errno), for its console line.
const char* Why(int error);

// A file of the device directory by name: missing, unusable (a directory, a
// link, unreadable; said on the console) or its content.
enum class DeviceFile { Missing, Unusable, Read };
DeviceFile ReadDeviceFile(const std::string& name, std::string& content);

// Replaces a file of the device directory in one step (a crash leaves the
// old or the new content); false, said on the console, when it cannot.
bool WriteDeviceFile(const std::string& name, const void* data, size_t size);

}  // namespace sim
