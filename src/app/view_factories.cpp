#include "app/view_factories.h"

#include "app/app.h"

const ViewFactories &VIEW_FACTORIES()
{
    static const ViewFactories factories = [] {
        ViewFactories f;
        return f;
    }();
    return factories;
}
