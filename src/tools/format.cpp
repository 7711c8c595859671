/*
 * Picks the unit by magnitude but prints the signed value, so -1536 gives "-1.5 KB"; MB is the
 * largest unit.
 */
#include "tools/format.h"

namespace format {

QString fmt_bytes(std::int64_t n)
{
    const std::int64_t magnitude = n < 0 ? -n : n;
    if (magnitude < 1024)
        return QString::number(n) + " B";
    if (magnitude < 1024 * 1024)
        return QString::number(static_cast<double>(n) / 1024.0, 'f', 1) + " KB";
    return QString::number(static_cast<double>(n) / (1024.0 * 1024.0), 'f', 2) + " MB";
}

} // namespace format
