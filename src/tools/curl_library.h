/*
 * Describes the part of libcurl the program calls as a table of function pointers, filled at run
 * time instead of by the linker. One macro list drives both sides: it declares the members of
 * Functions here, and get() expands it again to look up each symbol. Callers go through the
 * reference that get() returns, so the library is open and initialised before a pointer can be
 * used.
 */
#pragma once

#include <curl/curl.h>

// libcurl's functions, from the library opened on the first transfer: the
// HTTP stack (libcurl, its TLS, Kerberos and IDN libraries) is a third of
// what the dynamic loader would otherwise load before the first window.
namespace curl_library {

// Each entry is a libcurl function name without its "curl_" prefix, and X is a macro applied to
// each one. To call another function, add its name here and both the member and its lookup follow.
// For example, X(easy_init) stands for curl_easy_init, and X(free) for curl_free, which releases
// strings that libcurl allocated.
#define KORTAVO_CURL_FUNCTIONS(X)                                                                                      \
    X(global_init)                                                                                                     \
    X(version_info)                                                                                                    \
    X(easy_init)                                                                                                       \
    X(easy_setopt)                                                                                                     \
    X(easy_getinfo)                                                                                                    \
    X(easy_perform)                                                                                                    \
    X(easy_cleanup)                                                                                                    \
    X(easy_strerror)                                                                                                   \
    X(free)                                                                                                            \
    X(slist_append)                                                                                                    \
    X(slist_free_all)                                                                                                  \
    X(url)                                                                                                             \
    X(url_set)                                                                                                         \
    X(url_get)                                                                                                         \
    X(url_cleanup)                                                                                                     \
    X(mime_init)                                                                                                       \
    X(mime_addpart)                                                                                                    \
    X(mime_name)                                                                                                       \
    X(mime_filename)                                                                                                   \
    X(mime_data)                                                                                                       \
    X(mime_filedata)                                                                                                   \
    X(mime_type)                                                                                                       \
    X(mime_free)

// Calls read like the C API with a dot: f.easy_perform(handle) instead of
// curl_easy_perform(handle).
struct Functions {
// decltype takes the exact pointer type from the curl header, including the variadic signatures of
// easy_setopt and easy_getinfo. Its operand is never evaluated, so naming the function here
// creates no link-time dependency on libcurl.
#define KORTAVO_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
    // The helper macro is undefined right after use so that it does not leak into files including
    // this header.
    KORTAVO_CURL_FUNCTIONS(KORTAVO_CURL_MEMBER)
#undef KORTAVO_CURL_MEMBER
};

// Opens libcurl and runs its global initialisation once. Throws
// std::runtime_error (Portuguese) when the library is missing.
const Functions &get();

} // namespace curl_library
