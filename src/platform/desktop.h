#pragma once

#include <QString>

// The desktop's file manager and default applications.
namespace platform {

// Opens a folder in the file manager, or anything else in its folder with the
// item selected (org.freedesktop.FileManager1), else just opens the folder.
// Returns false when neither could be asked for; the call never waits for
// the file manager.
bool reveal_in_file_manager(const QString &path);

// Opens a file or folder with the desktop's default application.
bool open_with_default_app(const QString &path);

// Connects the process to the session bus, returning once the bus has
// answered or the connection failed. Every later user of the bus (Qt's
// accessibility bridge among them) then finds the connection made. Safe on
// any thread once the main thread has touched Qt.
void connect_session_bus();

} // namespace platform
