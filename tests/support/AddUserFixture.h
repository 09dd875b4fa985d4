#pragma once
// An add-user action on the build tree's bundle (with its real catalogs), English texts, a
// recording trace service and an activity-log collector.
#include "actions/AddUser/form/QIMAddUserForm.h"
#include "core/Bundle.h"
#include "support/ScopedEnvironment.h"
#include "support/TraceRecording.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace halverd::testing {

inline std::shared_ptr<Bundle> addUserBundle() {
    static auto bundle =
        Bundle::bundleWithPath(QStringLiteral(HALVERD_BUILD_PLUGIN_DIR "/AddUser.halverdaction")).value();
    return bundle;
}

// The action with its form side, as the editor makes it; the run side is the same object.
inline std::unique_ptr<QIMAddUserForm> makeAddUser(Dictionary parameters = {}) {
    auto action = std::make_unique<QIMAddUserForm>();
    action->setBundle(addUserBundle());
    action->parameters() = std::move(parameters);
    return action;
}

// Counts the change notifications an action sends, as "will:KEY" and "did:KEY". The observer
// keeps its own list alive, so the log and the action may go away in either order.
struct ChangeLog {
    explicit ChangeLog(BundleAction& action) : list_(std::make_shared<QStringList>()), events(*list_) {
        action.addChangeObserver(
            [list = list_](const QString& key, bool prior) { list->append((prior ? "will:" : "did:") + key); });
    }
    ChangeLog(const ChangeLog&) = delete;
    ChangeLog& operator=(const ChangeLog&) = delete;

private:
    std::shared_ptr<QStringList> list_;

public:
    QStringList& events;
};

// Points HALVERD_KEY_FILE at a key file that holds no valid key, so that every encryption fails.
class ScopedDamagedKeyFile {
public:
    ScopedDamagedKeyFile() {
        QFile file(path_);
        if (file.open(QIODevice::WriteOnly)) file.write("damaged\n");
    }

private:
    QTemporaryDir dir_;
    QString path_ = dir_.filePath(QStringLiteral("crypto.key"));
    ScopedEnvironment key_{{"HALVERD_KEY_FILE", path_.toStdString()}};
};

class AddUserTest : public ::testing::Test {
protected:
    ScopedEnvironment environment{
        {"LANGUAGE", std::nullopt}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", "C.UTF-8"}};
    ScopedRecordingDiagnostics recorder;
    ActivityLog log;
};

}  // namespace halverd::testing
