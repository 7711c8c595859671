/*
 * Turns a scan result into a plain text report and saves it. export_results() settles the path,
 * builds all lines in memory (disk usage, counts and the two ranked lists) and writes them in one
 * go, throwing KortavoError if the file cannot be opened or committed.
 */
#include "tools/disk_report.h"

#include "tools/error.h"
#include "tools/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

namespace disk_analyzer {

QString default_report_path(const std::string &scan_path)
{
    QString drive = display_path(scan_path);
    // Separators would split the file name into folders: "/mnt/data" becomes "_mnt_data".
    drive.remove('\\').remove(':').replace('/', '_');
    const QString stamp = QDateTime::currentDateTime().toString("yyyy-MM-dd_HHmmss");
    return QString::fromStdString(paths::documents_dir().string()) + "/disco_" + drive + "_" + stamp + ".txt";
}

QString export_results(const ScanResult &result, const QString &output_path)
{
    const QString path = QFileInfo(output_path.isEmpty() ? default_report_path(result.scan_path) : output_path)
                             .absoluteFilePath();
    // Asked for at export time, so these figures can differ from those at the time of the scan.
    const DiskInfo disk = get_disk_info(result.scan_path);
    const QString rule(70, '=');
    QStringList lines;
    lines << rule << "  Kortavo — Otimizar Disco — Relatório"
          << "  Data: " + QDateTime::currentDateTime().toString("dd/MM/yyyy HH:mm:ss") << rule << ""
          << "DISCO: " + display_path(result.scan_path) << "  Total: " + format_size(double(disk.total))
          << "  Usado: " + format_size(double(disk.used)) + " (" + QString::number(disk.percent_used, 'f', 1) + "%)"
          << "  Livre: " + format_size(double(disk.free)) << ""
          << "Arquivos: " + group_thousands(result.total_files_count) + "  |  Pastas: "
                 + group_thousands(result.total_folders_count) + "  |  Duração: "
                 + QString::number(result.scan_duration, 'f', 1) + "s"
          << "";
    // The heading counts the items present, so a list of 7 is titled "TOP 7" whatever number the
    // scan was asked for.
    auto list = [&](const QString &title, const std::vector<Item> &items) {
        lines << rule << "  TOP " + QString::number(items.size()) + " " + title << rule;
        int pos = 1;
        for (const Item &it : items)
            lines << "  " + QString::number(pos++).rightJustified(3) + ". "
                         + format_size(double(it.size)).rightJustified(12) + "  " + display_path(it.path);
    };
    list("MAIORES ARQUIVOS", result.top_files);
    lines << "";
    list("MAIORES PASTAS", result.top_folders);

    // The result is not tested because a folder that could not be created makes the open() below
    // fail.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw KortavoError("Não consegui criar o relatório em " + path.toStdString() + ": "
                           + file.errorString().toStdString());
    file.write(lines.join('\n').toUtf8());
    // QSaveFile remembers a failed write() and reports it here. The text sits in a temporary file
    // until this call, so a failure leaves an earlier report at that path as it was.
    if (!file.commit())
        throw KortavoError("Não consegui gravar o relatório em " + path.toStdString() + ": "
                           + file.errorString().toStdString());
    return path;
}

} // namespace disk_analyzer
