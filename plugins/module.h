#pragma once

#include <stdexcept>
#include <string>

namespace tolvane::plugins {

// Tolvane is two programs and a module. `tolvane`, the command users type, holds the
// service; the window is the program `tolvane-window`, which the command starts when a
// window is asked for; the keyring client is a module that the password store loads at
// its first request, so that runs that never ask the keyring do not pay for it.
//
// Each finds the others by a path relative to its own executable (/proc/self/exe), never
// through a search path: beside it in the build tree, where the install put it otherwise.
inline constexpr char WindowProgramName[] = "tolvane-window";
inline constexpr char KeyringModuleName[] = "tolvane-keyring.so";

// The running executable's folder; empty when /proc cannot tell.
std::string executableFolder();

// The window program's path; empty when it is not there.
std::string windowProgram();

// The command users type, as the running program finds it: itself, unless it is the
// window program, which finds the command it was installed with.
std::string commandProgram();

// The keyring module's path; empty when it is not there.
std::string keyringModule();

// The address of `symbol` in the module at `path`, loaded on the first call and kept until
// the program ends. Throws std::runtime_error with the dynamic linker's reason when the
// module or the symbol cannot be found.
void *moduleSymbol(const std::string &path, const char *symbol);

template <typename Function> Function *moduleFunction(const std::string &path, const char *symbol)
{
    return reinterpret_cast<Function *>(moduleSymbol(path, symbol));
}

} // namespace tolvane::plugins
