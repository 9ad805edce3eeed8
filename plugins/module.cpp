#include "plugins/module.h"

#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace tolvane::plugins {

namespace {

// The folders the dynamic linker searches for the program's own libraries: its run path
// first. Asked of the program's handle, not left to dlopen: dlopen takes the run path of
// the object that calls it, which a wrapper around dlopen (a sanitizer's) would change.
std::string findInProgramSearchPath(const char *file)
{
    void *program = ::dlopen(nullptr, RTLD_NOW);
    Dl_serinfo size{};
    if (program == nullptr || ::dlinfo(program, RTLD_DI_SERINFOSIZE, &size) != 0)
        return file;
    std::unique_ptr<Dl_serinfo, decltype(&std::free)> info(
        static_cast<Dl_serinfo *>(std::malloc(size.dls_size)), &std::free);
    if (!info)
        return file;
    if (::dlinfo(program, RTLD_DI_SERINFOSIZE, info.get()) != 0 ||
        ::dlinfo(program, RTLD_DI_SERINFO, info.get()) != 0)
        return file;
    for (unsigned i = 0; i < info->dls_cnt; ++i) {
        const std::string path = std::string(info->dls_serpath[i].dls_name) + "/" + file;
        if (::access(path.c_str(), R_OK) == 0)
            return path;
    }
    return file;
}

} // namespace

void *moduleSymbol(const char *file, const char *symbol)
{
    // RTLD_NOW: a module that does not fit this program fails here, with the missing
    // name, rather than at some later call. Loading a loaded module again only counts it.
    void *module = ::dlopen(findInProgramSearchPath(file).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        throw std::runtime_error(::dlerror());
    ::dlerror();
    void *address = ::dlsym(module, symbol);
    if (address == nullptr)
        throw std::runtime_error(std::string(file) + ": no " + symbol);
    return address;
}

} // namespace tolvane::plugins
