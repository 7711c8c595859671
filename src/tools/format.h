#pragma once

#include <QString>

#include <cstdint>

// Short texts for numbers that screens and the command line show.
namespace format {

// A byte count: "{n} B" below 1 KB, "{n/1024:.1f} KB" below 1 MB, otherwise
// "{n/1048576:.2f} MB" (decimal point, no thousands separators). Negative
// counts keep their sign.
QString fmt_bytes(std::int64_t n);

} // namespace format
