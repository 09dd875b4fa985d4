// The add-user form: loading it from its interface file and opening it over a folder of 200 stock
// pictures (what the editor does before the window shows), and the password assistant's work on
// each keystroke in its sheet (rating a password) and at each opening (five suggestions).
#include "GeneratedPictures.h"
#include "actions/AddUser/form/QIMAddUserForm.h"
#include "core/InstallPaths.h"
#include "core/Bundle.h"
#include "toolkit/FormHandle.h"
#include "toolkit/PasswordAssistant.h"

#include <QApplication>
#include <QImage>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

using namespace halverd;

namespace {

constexpr int kPictures = 200;

const QString& pictureFolder() {
    static const QString path = bench::generatedPictureFolder(kPictures, 256);
    return path;
}

void BM_LoadAndOpenForm(benchmark::State& state) {
    setenv("HALVERD_USER_PICTURES", pictureFolder().toLocal8Bit().constData(), 1);
    auto bundle = Bundle::bundleWithPath(paths::pluginDirectory() + QStringLiteral("/AddUser.halverdaction")).value();
    for (auto _ : state) {
        QIMAddUserForm action;
        action.setBundle(bundle);
        QWidget window;
        action.loadView(formHandle(&window));
        window.show();
        action.opened();
        action.updateParameters();
        action.closed();
    }
}
BENCHMARK(BM_LoadAndOpenForm)->Unit(benchmark::kMillisecond);

void BM_RatePassword(benchmark::State& state) {
    PasswordAssistantController assistant;
    const QString passwords[] = {QStringLiteral("password"), QStringLiteral("Tr0ub4dor&3xq"),
                                 QStringLiteral("correct horse battery staple")};
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(assistant.strengthOfPassword(passwords[i++ % 3]).score);
}
BENCHMARK(BM_RatePassword)->Unit(benchmark::kMicrosecond);

void BM_FiveSuggestions(benchmark::State& state) {
    PasswordAssistantController assistant;
    for (auto _ : state) benchmark::DoNotOptimize(assistant.generateSuggestions(5).size());
}
BENCHMARK(BM_FiveSuggestions)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("HALVERD_TRACE", "off", 0);
    QTemporaryDir keys;  // the crypto key of the benchmark's own
    setenv("HALVERD_KEY_FILE", keys.filePath(QStringLiteral("crypto.key")).toLocal8Bit().constData(), 1);
    setenv("XDG_CACHE_HOME", keys.filePath(QStringLiteral("cache")).toLocal8Bit().constData(), 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    pictureFolder();  // made before anything is timed
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
