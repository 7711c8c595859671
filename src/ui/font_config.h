#pragma once

// fontconfig's own declaration, so that this header does not pull in its API.
typedef struct _FcConfig FcConfig;

// Loading the font configuration at start-up.
namespace font_config {

// The active configuration (the system's and the user's files, with the fonts
// of their folders listed), as FcInit loads it, without fontconfig's second
// step of parsing every file of its template folder (conf.avail) that is not
// enabled: it does that only so that fc-conflist can list them, and it is
// about 40% of the work. The caller owns the result. Null when fontconfig's
// own start-up should run instead: debug output asked for (FC_DEBUG), a
// configuration that names no cache folder (fontconfig then adds its
// fallback), or any failure.
FcConfig *load_active();

// Makes load_active()'s configuration fontconfig's current one, or runs
// FcInit when it gives none. For the start of the process, before anything
// has used fontconfig: installing a configuration replaces the current one.
void init();

} // namespace font_config
