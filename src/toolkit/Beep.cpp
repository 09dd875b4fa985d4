/*
 * Counts each beep, runs the hook, then rings the bell.
 */
#include "toolkit/Beep.h"

#include <QApplication>

#include <utility>

namespace halverd {

namespace {
uint64_t gBeepCount = 0;
BeepHook& hook() {
    static BeepHook h;
    return h;
}
}  // namespace

void beep() {
    ++gBeepCount;
    if (BeepHook& h = hook()) h();
    // The cast gives null without a QApplication, so only the sound is skipped; count and hook
    // have already run.
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) QApplication::beep();
}

uint64_t beepCount() { return gBeepCount; }

BeepHook setBeepHook(BeepHook newHook) { return std::exchange(hook(), std::move(newHook)); }

}  // namespace halverd
