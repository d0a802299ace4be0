/*
 * Creates an archive from the parsed options and hands the encoder's result back to the caller.
 */
#include "archive/Runners.h"

#include "app/KYTUI.h"
#include "app/Options.h"
#include "archive/Creator.h"

int RunCreator(Options& options) {
    KYTUIEnc ui(options.assumeYes);
    int result;
    {
        KYTArchiver::Encoder creator(ui, options);
        result = creator.run();
    }
    return result;
}

int RunReader(Options&) { return 1; }
