// The picker pop-up's first paint at 100 pictures (target: under 16 ms).
// - Cold: the library was just loaded (headers read, nothing decoded) and the pop-up opens before
//   the main thread had any idle time: the paint decodes every picture and makes its 32-point copy.
// - AfterIdle: the usual case: the library loads when the form opens, the 32-point copies are made
//   in idle time, and the user opens the pop-up later.
// - Later: every paint after the first.
#include "bench/GeneratedPictures.h"
#include "UserPicturePicker/UserPicturePickerGrid.h"

#include <QApplication>
#include <QDir>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

using namespace halverd;

QString pictureFolder(int count, int side) { return bench::generatedPictureFolder(count, side); }

PictureLibrary loadLibrary(const QString& folder) {
    PictureLibrary library;
    const QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
        const QString path = dir.filePath(name);
        auto image = Image::imageWithContentsOfFile(path);
        if (image) image->setSize(Size{32, 32});
        library.push_back(PictureEntry{image, path});
    }
    return library;
}

QImage paint(UserPicturePickerGrid& grid) {
    QImage surface(grid.size(), QImage::Format_ARGB32_Premultiplied);
    surface.fill(Qt::transparent);
    grid.render(&surface, QPoint(), QRegion(), QWidget::DrawChildren);
    return surface;
}

void BM_PopUpFirstPaintCold(benchmark::State& state) {
    const QString folder = pictureFolder(int(state.range(0)), int(state.range(1)));
    for (auto _ : state) {
        state.PauseTiming();
        auto grid = UserPicturePickerGrid::initWithImages(loadLibrary(folder));
        state.ResumeTiming();
        benchmark::DoNotOptimize(paint(*grid));
    }
}
BENCHMARK(BM_PopUpFirstPaintCold)->ArgNames({"pictures", "side"})->Args({100, 128})->Args({100, 512})->Unit(benchmark::kMillisecond);

void BM_PopUpFirstPaintAfterIdle(benchmark::State& state) {
    const QString folder = pictureFolder(int(state.range(0)), int(state.range(1)));
    for (auto _ : state) {
        state.PauseTiming();
        auto grid = UserPicturePickerGrid::initWithImages(loadLibrary(folder));
        while (Image::prepareQueuedCopies(0) > 0) QCoreApplication::processEvents();
        state.ResumeTiming();
        benchmark::DoNotOptimize(paint(*grid));
    }
}
// The idle-time preparation is paused out of the figure; a fixed count keeps the run short.
BENCHMARK(BM_PopUpFirstPaintAfterIdle)
    ->ArgNames({"pictures", "side"})
    ->Args({100, 128})
    ->Args({100, 512})
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

void BM_PopUpLaterPaint(benchmark::State& state) {
    auto grid = UserPicturePickerGrid::initWithImages(loadLibrary(pictureFolder(int(state.range(0)), int(state.range(1)))));
    paint(*grid);
    for (auto _ : state) benchmark::DoNotOptimize(paint(*grid));
}
BENCHMARK(BM_PopUpLaterPaint)->ArgNames({"pictures", "side"})->Args({100, 128})->Args({100, 512})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
