#pragma once

#include <mutex>
#include <string>
#include <vector>

// A library opened the first time one of its functions is needed, so that
// starting the program, or a command of kortavo-cli, does not load (and
// relocate) the libraries of features it never uses: the HTTP stack, the PDF
// reader, the sound server's client, the keyring.
//
// Thread-safe. A library that cannot be opened, or lacks a function, throws
// std::runtime_error with a Portuguese message naming what is missing; the
// technical reason goes to stderr.
class SharedLibrary {
public:
    // `files`: names tried in order (the versioned soname first).
    // `what`: what the user reads in the error, e.g. "libcurl".
    SharedLibrary(std::vector<std::string> files, std::string what);
    ~SharedLibrary() = default; // the library stays loaded until the process ends
    SharedLibrary(const SharedLibrary &) = delete;
    SharedLibrary &operator=(const SharedLibrary &) = delete;

    // Opens the library when needed and returns the address of `symbol`.
    void *symbol(const char *symbol);

    // Typed form: `auto f = lib.function<decltype(&::curl_easy_init)>("curl_easy_init");`
    template <typename F>
    F function(const char *name)
    {
        return reinterpret_cast<F>(symbol(name));
    }

    // Whether the library could be opened (opening it if needed).
    bool available();

    // Our own modules are looked up beside the running program first, then in
    // the build's output folder (where the tests find them).
    static std::vector<std::string> module_paths(const char *file_name);

private:
    void *open();

    std::vector<std::string> files_;
    std::string what_;
    std::once_flag once_;
    void *handle_ = nullptr;
};
