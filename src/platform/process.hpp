// What a process of the gateway sets up before anything else, one implementation per
// system (platform/posix/process.cpp, platform/windows/process.cpp).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// Readies the process for serving: a write to a peer that left fails instead of killing
// the process, enough descriptors for many connections, and standard output and error
// that take UTF-8 bytes as they are.
void prepareProcess();

// The program's arguments, as UTF-8.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// How many CPUs the process may run on at once: those of its affinity mask, fewer when
// the CPU quota of its control group allows less time (Linux); at least 1.
std::size_t usableCpuCount();

// Names the calling thread for tools that list threads (up to 15 bytes are kept).
void nameThisThread(const char* name);

}  // namespace platform
