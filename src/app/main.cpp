#include "app/component_hooks.h"
#include "app/startup.h"

int main(int argc, char **argv)
{
    component_hooks::install();
    return startup::run(argc, argv);
}
