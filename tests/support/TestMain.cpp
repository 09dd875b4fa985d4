// The shared main of the test programs: a QApplication on Qt's offscreen platform (no display),
// a private key file, trace sink and thumbnail cache, English texts, then GoogleTest.
#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QTemporaryDir home;
    setenv("HALVERD_KEY_FILE", (home.path() + "/crypto.key").toLocal8Bit().constData(), 1);
    setenv("HALVERD_TRACE", "off", 1);
    // The texts the tests compare are English whatever the builder's language; a test of another
    // language sets its own.
    setenv("LANGUAGE", "en", 1);
    // Small copies of pictures go to a cache of the test's own, never to the user's.
    setenv("XDG_CACHE_HOME", (home.path() + "/cache").toLocal8Bit().constData(), 1);
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
