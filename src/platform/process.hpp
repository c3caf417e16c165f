// What a process of the gateway sets up before anything else, one implementation per
// system (platform/posix/process.cpp, platform/windows/process.cpp).
//
// On POSIX systems, standard input, output and error that the process was started without
// are opened on /dev/null before any static initialiser of the program runs, so that no
// descriptor the gateway opens itself (its event loops', a socket, the log) takes one of
// the numbers 0 to 2 and receives what is meant for the console.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The process's resident memory in bytes and its open descriptors (handles on Windows),
// as the system reports them now; 0 where it does not.
std::uint64_t residentMemoryBytes();
std::uint64_t openDescriptorCount();

}  // namespace platform
