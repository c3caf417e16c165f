#include "platform/process.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <thread>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>
#include <psapi.h>
#include <shellapi.h>

#include "platform/windows/text.hpp"

namespace platform {

void prepareProcess() {
  // Records and access lines are UTF-8 and end in "\n" alone: the console shows them as
  // UTF-8, and the C library adds no "\r" to what goes to a file or a pipe.
  ::SetConsoleOutputCP(CP_UTF8);
  ::_setmode(_fileno(stdout), _O_BINARY);
  ::_setmode(_fileno(stderr), _O_BINARY);
  // Colours are escape sequences, which a console takes once asked to.
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE console = ::GetStdHandle(which);
    DWORD mode = 0;
    if (console != INVALID_HANDLE_VALUE && ::GetConsoleMode(console, &mode)) {
      ::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
  }
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  // argv holds the arguments in the system's code page, which cannot hold every
  // character; the wide command line can.
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(windows::narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

std::size_t usableCpuCount() {
  // A process runs in one processor group of up to 64 CPUs unless it asks for more, and
  // its mask covers that group; a machine with more CPUs than that is served by a group's
  // worth of loops.
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) {
    return std::max(1u, std::thread::hardware_concurrency());
  }
  return std::max<std::size_t>(static_cast<std::size_t>(std::popcount(static_cast<std::uint64_t>(process))),
                               1);
}

void nameThisThread(const char* name) {
  // Looked up at run time: Windows before 10 (1607) lacks the call.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto setDescription = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (setDescription != nullptr) setDescription(::GetCurrentThread(), windows::widen(name).c_str());
}

std::uint64_t residentMemoryBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

std::uint64_t openDescriptorCount() {
  DWORD handles = 0;
  return ::GetProcessHandleCount(::GetCurrentProcess(), &handles) ? handles : 0;
}

}  // namespace platform
