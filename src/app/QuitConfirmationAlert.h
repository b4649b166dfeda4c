#pragma once

#include <QString>

#include "coordinator/ProtectionCoordinator.h"
#include "models/Localization.h"

namespace qb {

// The warning shown before quitting stops protection.
class QuitConfirmationAlert {
public:
    struct Texts {
        QString keepProtecting;
        QString quitAndStop;
        QString dontAskAgain;
    };
    struct Answer {
        bool quit = false;
        // The "don't ask again" box was ticked.
        bool suppress = false;
    };

    static Texts texts(ResolvedLanguage lang);
    // Application-modal; returns once a button was chosen or the alert was closed (= keep).
    static Answer ask(const QuitConfirmationDetails& details, ResolvedLanguage lang);
};

}  // namespace qb
