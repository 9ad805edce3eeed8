#include "plugins/module.h"

#include <climits>
#include <dlfcn.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::plugins {

namespace {

std::string executablePath()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, size_t(length)) : std::string();
}

// The first of the paths, each relative to the running executable's folder, that names a
// regular file; empty when none does.
std::string firstBesideExecutable(std::initializer_list<const char *> relativePaths)
{
    const std::string folder = executableFolder();
    if (folder.empty())
        return {};
    for (const char *relative : relativePaths) {
        const std::string path = folder + '/' + relative;
        struct stat info;
        if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            return path;
    }
    return {};
}

} // namespace

std::string executableFolder()
{
    const std::string path = executablePath();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string windowProgram()
{
    return firstBesideExecutable({WindowProgramName, TOLVANE_WINDOW_FROM_BINDIR});
}

std::string commandProgram()
{
    const std::string self = executablePath();
    if (self.compare(self.rfind('/') + 1, std::string::npos, WindowProgramName) != 0)
        return self;
    const std::string command = firstBesideExecutable({"tolvane", TOLVANE_BINDIR_FROM_WINDOW});
    return command.empty() ? self : command;
}

std::string keyringModule()
{
    // The build tree keeps the module in a folder of its own, for the programs beside it
    // and for those one folder down (the tests, the benchmark).
    return firstBesideExecutable({"modules/tolvane-keyring.so", "../modules/tolvane-keyring.so",
                                  TOLVANE_MODULES_FROM_BINDIR "/tolvane-keyring.so",
                                  TOLVANE_MODULES_FROM_WINDOW "/tolvane-keyring.so"});
}

void *moduleSymbol(const std::string &path, const char *symbol)
{
    if (path.empty())
        throw std::runtime_error("the module is not installed");
    // RTLD_NOW: a module that does not fit this program fails here, with the missing
    // name, rather than at some later call. Loading a loaded module again only counts it.
    void *module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        throw std::runtime_error(::dlerror());
    ::dlerror();
    void *address = ::dlsym(module, symbol);
    if (address == nullptr)
        throw std::runtime_error(path + ": no " + symbol);
    return address;
}

} // namespace tolvane::plugins
