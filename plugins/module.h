#pragma once

#include <stdexcept>

namespace tolvane::plugins {

// The program keeps the parts that need large libraries (the window toolkit, the keyring
// client) in modules of its own, loaded when first needed, so that the headless service
// and a window that never asks the keyring do not pay for them.
//
// The module folder is on the run path of the program (and, in the build tree, of every
// test); a module is looked for in the program's search folders by its file name.
inline constexpr char WindowModule[] = "tolvane-window.so";
inline constexpr char KeyringModule[] = "tolvane-keyring.so";

// The address of `symbol` in the module `file`, loaded on the first call and kept until
// the program ends. Throws std::runtime_error with the dynamic linker's reason when the
// module or the symbol cannot be found.
void *moduleSymbol(const char *file, const char *symbol);

template <typename Function> Function *moduleFunction(const char *file, const char *symbol)
{
    return reinterpret_cast<Function *>(moduleSymbol(file, symbol));
}

} // namespace tolvane::plugins
