#include "ui/view.h"

// Anchors the meta-object of View in the ui library.
