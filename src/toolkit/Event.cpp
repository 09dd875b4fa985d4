/*
 * Holds the current event as one pointer; scopes nest like a stack, so they must end in reverse
 * order.
 */
#include "toolkit/Event.h"

namespace halverd {

namespace {
const Event* gCurrentEvent = nullptr;
}

const Event* currentEvent() { return gCurrentEvent; }

CurrentEventScope::CurrentEventScope(const Event& event) : previous_(gCurrentEvent) { gCurrentEvent = &event; }

CurrentEventScope::~CurrentEventScope() { gCurrentEvent = previous_; }

}  // namespace halverd
