/*
 * Runs a create or read command through a console interface and an archive coder and returns the
 * coder's result.
 */
#include "app/Runners.h"

#include "app/KYTUI.h"
#include "app/Options.h"
#include "app/HandOff.h"
#include "archive/Creator.h"
#include "archive/Reader.h"

int RunCreator(Options& options) {
    KYTUIEnc ui(options.assumeYes, options.quiet != 0);
    int result;
    {
        KYTArchiver::Encoder creator(ui, options);
        result = creator.run();
    }
    return result;
}

int RunReader(Options& options) {
    // Info is never handed off. For the others, any result but HandOffNotNeeded is final and no
    // reader is built.
    if (options.command != CommandInfo && options.versionHandOff) {
        int handedOff = HandOffVersion(options);
        if (handedOff != HandOffNotNeeded) return handedOff;
    }
    KYTUIDec ui(options.assumeYes, options.quiet != 0);
    int result;
    {
        KYTArchiver::Decoder reader(ui, options);
        result = reader.run();
    }
    return result;
}
