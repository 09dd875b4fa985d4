// Opening the add-user form over picture folders of 100, 1,000 and 10,000 pictures (targets:
// under 50 ms on the main thread, and under 1 s of CPU in the first 30 s idle, at 10,000):
// - OpenForm: loading the form and sending it opened(), as the editor does before its window
//   shows (the library load and the well's own picture), then closed().
// - IdleAfterOpening: the CPU time the process uses in a real event loop run for a bounded time
//   (HALVERD_BENCH_IDLE_SECONDS, default 30) after the form opened and showed; counter cpu_ms.
// - FirstPickCheck: what the first opening of the pop-up adds before its grid is made: each
//   picture's header read, and the thumbnail cache asked about known failures.
// Run: cmake -DHALVERD_BUILD_BENCH=ON, then build/bench/FormOpeningBenchmark.
#include "GeneratedPictures.h"
#include "actions/AddUser/form/QIMAddUserForm.h"
#include "core/InstallPaths.h"
#include "core/Bundle.h"
#include "toolkit/FormHandle.h"
#include "actions/AddUser/form/picker/UPPImageView.h"
#include "actions/AddUser/form/picker/UserPicturePickerController.h"

#include <QApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <ctime>
#include <cstdlib>

using namespace halverd;

namespace {

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::shared_ptr<Bundle> addUserBundle() {
    return Bundle::bundleWithPath(paths::pluginDirectory() + QStringLiteral("/AddUser.halverdaction")).value();
}

void usePictures(int count) {
    const QString folder = bench::generatedPictureFolder(count, 128);
    setenv("HALVERD_USER_PICTURES", folder.toLocal8Bit().constData(), 1);
}

void BM_OpenForm(benchmark::State& state) {
    usePictures(int(state.range(0)));
    auto bundle = addUserBundle();
    for (auto _ : state) {
        QIMAddUserForm action;
        action.setBundle(bundle);
        QWidget window;
        action.loadView(formHandle(&window));
        window.show();
        action.opened();
        action.closed();
    }
}
BENCHMARK(BM_OpenForm)->ArgName("pictures")->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_FirstPickCheck(benchmark::State& state) {
    usePictures(int(state.range(0)));
    QWidget window;
    auto* well = new UPPImageView(&window);
    well->setGeometry(0, 0, 72, 72);
    for (auto _ : state) {
        state.PauseTiming();
        auto controller = UserPicturePickerController::initWithImageView(well);
        state.ResumeTiming();
        controller->dropPicturesThatDoNotLoad();
        benchmark::DoNotOptimize(controller->picturesArray().size());
    }
}
BENCHMARK(BM_FirstPickCheck)->ArgName("pictures")->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_IdleAfterOpening(benchmark::State& state) {
    usePictures(int(state.range(0)));
    const char* setting = std::getenv("HALVERD_BENCH_IDLE_SECONDS");
    const int seconds = setting ? std::max(1, std::atoi(setting)) : 30;
    auto bundle = addUserBundle();
    double cpu = 0;
    for (auto _ : state) {
        QIMAddUserForm action;
        action.setBundle(bundle);
        QWidget window;
        action.loadView(formHandle(&window));
        window.show();
        action.opened();
        const double before = processCpuSeconds();
        QEventLoop loop;
        QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
        loop.exec();
        cpu = processCpuSeconds() - before;
        action.closed();
    }
    state.counters["cpu_ms"] = cpu * 1000;
    state.counters["idle_s"] = seconds;
}
BENCHMARK(BM_IdleAfterOpening)->ArgName("pictures")->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("HALVERD_TRACE", "off", 0);
    QTemporaryDir home;  // the key file and the thumbnail cache of the benchmark's own
    setenv("HALVERD_KEY_FILE", home.filePath(QStringLiteral("crypto.key")).toLocal8Bit().constData(), 1);
    setenv("XDG_CACHE_HOME", home.filePath(QStringLiteral("cache")).toLocal8Bit().constData(), 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    for (int count : {100, 1000, 10000}) bench::generatedPictureFolder(count, 128);  // made before anything is timed
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
