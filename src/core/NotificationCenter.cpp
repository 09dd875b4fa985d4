/*
 * Keeps a list of observers and calls those that match a posted notification. One mutex guards the
 * list and the token counter; post() copies the matching entries under it, then calls them
 * unlocked in order of adding. An observer added during a post therefore first sees the next one.
 */
#include "core/NotificationCenter.h"

#include <algorithm>

namespace halverd {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

int NotificationCenter::addObserver(const QString& name, Observer observer, const void* object) {
    std::lock_guard lock(mutex_);
    int token = nextToken_++;
    // Shared ownership lets post() go on using a callable whose entry is removed while it runs.
    entries_.push_back({token, name, object, std::make_shared<Observer>(std::move(observer))});
    return token;
}

void NotificationCenter::removeObserver(int token) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [token](const Entry& e) { return e.token == token; });
}

void NotificationCenter::post(const Notification& notification) {
    // Observers run without the lock held, so that they may post, add or remove in turn.
    std::vector<std::pair<int, std::shared_ptr<Observer>>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const Entry& e : entries_) {
            if (!e.name.isEmpty() && e.name != notification.name) continue;
            if (e.object && e.object != notification.object) continue;
            matching.emplace_back(e.token, e.observer);
        }
    }
    for (auto& [token, observer] : matching) {
        bool stillObserving;
        {
            // Looked up again before the call, since an earlier observer may have removed this one
            // after the list was copied.
            std::lock_guard lock(mutex_);
            stillObserving = std::any_of(entries_.begin(), entries_.end(),
                                         [token = token](const Entry& e) { return e.token == token; });
        }
        if (stillObserving) (*observer)(notification);
    }
}

void NotificationCenter::post(const QString& name, const void* object, const Dictionary& userInfo) {
    post(Notification{name, object, userInfo});
}

}  // namespace halverd
