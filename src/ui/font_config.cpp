#include "ui/font_config.h"

#include <fontconfig/fontconfig.h>

#include <cstdlib>

namespace font_config {

FcConfig *load_active()
{
    if (const char *debug = std::getenv("FC_DEBUG"); debug && *debug)
        return nullptr;
    FcConfig *config = FcConfigCreate();
    if (!config)
        return nullptr;
    // A null name is the default file (FONTCONFIG_FILE, else fonts.conf),
    // which includes conf.d and the user's files.
    bool ok = FcConfigParseAndLoad(config, nullptr, FcTrue);
    if (ok) {
        FcStrList *cache_dirs = FcConfigGetCacheDirs(config);
        ok = cache_dirs && FcStrListNext(cache_dirs);
        if (cache_dirs)
            FcStrListDone(cache_dirs);
    }
    ok = ok && FcConfigBuildFonts(config);
    if (!ok) {
        FcConfigDestroy(config);
        return nullptr;
    }
    return config;
}

void init()
{
    FcConfig *config = load_active();
    // The current configuration keeps a reference of its own.
    const bool installed = config && FcConfigSetCurrent(config);
    if (config)
        FcConfigDestroy(config);
    if (!installed)
        FcInit();
}

} // namespace font_config
