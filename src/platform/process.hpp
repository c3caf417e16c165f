// What a process of the gateway sets up before anything else, one implementation per
// system (platform/posix/process.cpp, platform/windows/process.cpp).
#pragma once

#include <string>
#include <vector>

namespace platform {

// Readies the process for serving: a write to a peer that left fails instead of killing
// the process, enough descriptors for many connections, and standard output and error
// that take UTF-8 bytes as they are.
void prepareProcess();

// The program's arguments, as UTF-8.
std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace platform
