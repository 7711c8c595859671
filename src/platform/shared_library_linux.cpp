/*
 * Opens a library with dlopen on first need and looks up its functions with dlsym. symbol() and
 * available() both go through open(), which makes one attempt per object and shares the resulting
 * handle between threads.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

SharedLibrary::SharedLibrary(std::vector<std::string> files, std::string what)
    : files_(std::move(files)), what_(std::move(what))
{
}

void *SharedLibrary::open()
{
    // The lambda returns normally even when no file opens, so a failure is remembered as well:
    // later calls get null without another attempt or another log line.
    std::call_once(once_, [this] {
        std::string reasons;
        for (const std::string &file : files_) {
            // RTLD_LOCAL: the library's symbols serve only the lookups made
            // here, never another library that happens to share a name.
            if (void *h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) {
                handle_ = h;
                return;
            }
            if (const char *e = ::dlerror())
                reasons += std::string(reasons.empty() ? "" : "; ") + e;
        }
        std::fprintf(stderr, "shared library %s: %s\n", what_.c_str(), reasons.c_str());
    });
    return handle_;
}

bool SharedLibrary::available()
{
    return open() != nullptr;
}

void *SharedLibrary::symbol(const char *symbol)
{
    void *h = open();
    if (!h)
        throw std::runtime_error("Não encontrei a biblioteca " + what_ + " neste computador — reinstale o Kortavo.");
    ::dlerror();
    // The dlerror call just before clears any older message, so the one read after a failure
    // belongs to this lookup.
    void *address = ::dlsym(h, symbol);
    if (!address) {
        const char *e = ::dlerror();
        std::fprintf(stderr, "shared library %s: %s\n", what_.c_str(), e ? e : symbol);
        throw std::runtime_error("A biblioteca " + what_ + " deste computador é incompatível (falta " + symbol
                                 + ") — reinstale o Kortavo.");
    }
    return address;
}

std::vector<std::string> SharedLibrary::module_paths(const char *file_name)
{
    std::vector<std::string> paths;
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        // readlink adds no terminating zero, so the length comes from n.
        std::string dir(exe, std::size_t(n));
        // Keeps the final slash: /opt/app/bin/tool becomes /opt/app/bin/, ready for the file name
        // to be appended.
        dir.erase(dir.find_last_of('/') + 1);
        paths.push_back(dir + file_name);
    }
#ifdef KORTAVO_MODULE_DIR
    paths.push_back(std::string(KORTAVO_MODULE_DIR) + "/" + file_name);
#endif
    return paths;
}
