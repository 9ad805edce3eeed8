#include "plugins/module.h"

#include <dlfcn.h>
#include <string>

namespace tolvane::plugins {

void *moduleSymbol(const char *file, const char *symbol)
{
    // RTLD_NOW: a module that does not fit this program fails here, with the missing
    // name, rather than at some later call. Loading a loaded module again only counts it.
    void *module = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        throw std::runtime_error(::dlerror());
    ::dlerror();
    void *address = ::dlsym(module, symbol);
    if (address == nullptr)
        throw std::runtime_error(std::string(file) + ": no " + symbol);
    return address;
}

} // namespace tolvane::plugins
