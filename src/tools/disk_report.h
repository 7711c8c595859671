#pragma once

#include "tools/disk_analyzer.h"

#include <QString>

#include <string>

// The text report of a scan.
namespace disk_analyzer {

// Writes the text report (by default Documents/disco_{drive}_{stamp}.txt) and
// returns its absolute path. Throws KortavoError when it cannot be written.
QString export_results(const ScanResult &result, const QString &output_path = {});
QString default_report_path(const std::string &scan_path);

} // namespace disk_analyzer
