#pragma once

#include <QMap>
#include <QString>

#include <functional>

class App;
class View;

// Builds the screen of a view id, with the main window as its parent.
using ViewFactory = std::function<View *(App *window)>;
using ViewFactories = QMap<QString, ViewFactory>;

// Every tool screen the program has, by view id. A screen is built only when
// first visited; ids whose screen is not part of this build are absent.
const ViewFactories &VIEW_FACTORIES();
