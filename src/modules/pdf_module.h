#pragma once

#include <QString>

// The PDF reader (Poppler and the libraries under it) as a module of its own,
// opened the first time a PDF is read.
namespace pdf_module {

enum class Result { Ok, CannotOpen, Locked };

struct Functions {
    // The text of every page, joined with line breaks, into `text`.
    Result (*page_texts)(const QString &path, QString *text);
};

inline constexpr const char *FILE_NAME = "libkortavo_pdf.so";
inline constexpr const char *ENTRY = "kortavo_pdf_functions";

} // namespace pdf_module
