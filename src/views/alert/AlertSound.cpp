#include "views/alert/AlertSound.h"

#include <canberra.h>

#include <QApplication>


namespace qb {
namespace {

// One context for the process, made on first use; none when the library cannot make one.
ca_context* soundContext() {
    static ca_context* context = [] {
        ca_context* made = nullptr;
        if (ca_context_create(&made) != CA_SUCCESS) return static_cast<ca_context*>(nullptr);
        ca_context_change_props(made, CA_PROP_APPLICATION_NAME, "Quellbarrow", CA_PROP_APPLICATION_ID,
                                "pro.quellbarrow", nullptr);
        return made;
    }();
    return context;
}

}  // namespace

void playAlertSound() {
    ca_context* context = soundContext();
    if (context &&
        ca_context_play(context, 0, CA_PROP_EVENT_ID, "dialog-warning", CA_PROP_EVENT_DESCRIPTION,
                        "Quellbarrow critical alert", nullptr) == CA_SUCCESS)
        return;
    QApplication::beep();
}

}  // namespace qb
