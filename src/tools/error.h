#pragma once

#include <QString>

#include <stdexcept>
#include <string>

// The one failure type of the engines. Its message is the Portuguese text the
// user will read (possibly led by an action marker such as "[APIKEY:gemini]").
class KortavoError : public std::runtime_error {
public:
    explicit KortavoError(const std::string &message) : std::runtime_error(message) {}
    explicit KortavoError(const QString &message) : std::runtime_error(message.toStdString()) {}
    explicit KortavoError(const char *message) : std::runtime_error(message) {}

    // The message as the interface shows it.
    QString text() const { return QString::fromUtf8(what()); }
};

// A job that stopped because it was cancelled (the user pressed cancel, or
// its screen or the program is going away).
class JobCancelled : public KortavoError {
public:
    JobCancelled() : KortavoError("Operação cancelada.") {}
};
