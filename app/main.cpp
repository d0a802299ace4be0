/*
 * Registers the two command runners, then returns kytMain's result as exit status.
 */
#include "app/Entry.h"
#include "app/Runners.h"

int main(int argc, char** argv) {
    setCommandRunners({RunCreator, RunReader});
    return kytMain(argc, argv);
}
