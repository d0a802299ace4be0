#include "app/Entry.h"
#include "archive/Runners.h"

int main(int argc, char** argv) {
    setCommandRunners({RunCreator, RunReader});
    return kytMain(argc, argv);
}
