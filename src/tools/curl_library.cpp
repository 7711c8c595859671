#include "tools/curl_library.h"

#include "platform/shared_library.h"

namespace curl_library {

const Functions &get()
{
    // Built once, by the first thread that needs it; a failure is thrown to
    // that caller and retried by the next one.
    static SharedLibrary library({"libcurl.so.4", "libcurl-gnutls.so.4"}, "libcurl");
    static const Functions functions = [] {
        Functions f;
#define KORTAVO_CURL_LOAD(name) f.name = library.function<decltype(f.name)>("curl_" #name);
        KORTAVO_CURL_FUNCTIONS(KORTAVO_CURL_LOAD)
#undef KORTAVO_CURL_LOAD
        f.global_init(CURL_GLOBAL_DEFAULT);
        return f;
    }();
    return functions;
}

} // namespace curl_library
