#pragma once
// The process's default notification center: named notifications with an object and a
// user-information dictionary, handed to every matching observer synchronously, on the thread
// that posts, before post() returns.
//
// The activity log is one such notification: actions post "ImageLoggerLogAMessage" with
// themselves as object and {"logMessage": line}; the command line prints the lines, the editor
// shows them in its activity-log pane.

#include "core/Value.h"

#include <QString>

#include <functional>
#include <mutex>
#include <vector>

namespace halverd {

// The activity-log notification and its one user-information key.
inline constexpr char16_t kLogMessageNotification[] = u"ImageLoggerLogAMessage";
inline constexpr char16_t kLogMessageKey[] = u"logMessage";

struct Notification {
    QString name;
    const void* object = nullptr;  // the sender; not owned
    Dictionary userInfo;
};

class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;

    // The one center of the process (shared by the program and every plug-in it loads).
    static NotificationCenter& defaultCenter();

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // Calls `observer` for every notification named `name` (every notification when `name` is
    // empty) whose object is `object` (any object when it is null). Answers a token for
    // removeObserver(); tokens are never 0.
    int addObserver(const QString& name, Observer observer, const void* object = nullptr);
    // Stops the observer; an unknown token is ignored. An observer may remove itself, or others,
    // while it is being called: a removed observer is not called again.
    void removeObserver(int token);

    // Hands the notification to the matching observers in the order they were added, and
    // returns once every one of them has returned.
    void post(const Notification& notification);
    void post(const QString& name, const void* object, const Dictionary& userInfo = {});

private:
    struct Entry {
        int token;
        QString name;
        const void* object;
        std::shared_ptr<Observer> observer;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
    int nextToken_ = 1;
};

// Removes its observer when it goes out of scope.
class ScopedObserver {
public:
    ScopedObserver(const QString& name, NotificationCenter::Observer observer, const void* object = nullptr,
                   NotificationCenter& center = NotificationCenter::defaultCenter())
        : center_(center), token_(center.addObserver(name, std::move(observer), object)) {}
    ~ScopedObserver() { center_.removeObserver(token_); }
    ScopedObserver(const ScopedObserver&) = delete;
    ScopedObserver& operator=(const ScopedObserver&) = delete;

private:
    NotificationCenter& center_;
    int token_;
};

}  // namespace halverd
