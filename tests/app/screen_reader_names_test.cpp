#include "app/app.h"
#include "ui/view.h"

#include "support/test_env.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

// A button that shows only an icon, a colour or a switch, or a field with its
// caption in a label beside it, is only "button" or "edit" to a screen reader
// unless it has a name of its own. Every screen, as it opens.
TEST(ScreenReaderNames, EveryControlOnEveryScreenHasAName)
{
    App app;
    app.show();
    EXPECT_EQ(test_env::unnamed_controls(&app), "") << "the main window";
    for (const QString &id : VIEW_FACTORIES().keys()) {
        SCOPED_TRACE(id.toStdString());
        app.navigate(id);
        QCoreApplication::processEvents();
        ASSERT_EQ(app.current_view(), id);
        EXPECT_EQ(test_env::unnamed_controls(app.view(id)), "");
    }
}

} // namespace
