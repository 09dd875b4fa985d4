// The picture library's load over a folder of 1,000 pictures of 512 by 512 pixels, beside a
// baseline that only lists the folder and reads each picture's header. The load should stay
// within 1.5 times the baseline: it reads headers only, and decodes nothing.
#include "GeneratedPictures.h"
#include "actions/AddUser/form/picker/UserPicturePickerController.h"
#include "core/FileManager.h"

#include <QApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

using namespace halverd;

namespace {

constexpr int kPictures = 1000;

const QString& pictureFolder() {
    static const QString path = bench::generatedPictureFolder(kPictures, 512);
    return path;
}

void BM_ListFolderAndReadHeaders(benchmark::State& state) {
    const QString folder = pictureFolder();
    for (auto _ : state) {
        int64_t pixels = 0;
        for (const QString& relative : FileManager::subpathsOfDirectoryAtPath(folder)) {
            QImageReader reader(folder + u'/' + relative);
            const QSize size = reader.size();
            pixels += int64_t(size.width()) * size.height();
        }
        benchmark::DoNotOptimize(pixels);
    }
    state.SetItemsProcessed(state.iterations() * kPictures);
}
BENCHMARK(BM_ListFolderAndReadHeaders)->Unit(benchmark::kMillisecond);

void BM_LoadPictureLibrary(benchmark::State& state) {
    setenv("HALVERD_USER_PICTURES", pictureFolder().toLocal8Bit().constData(), 1);
    for (auto _ : state) {
        auto controller = UserPicturePickerController::initWithImageView(nullptr);
        if (controller->picturesArray().size() != size_t(kPictures)) state.SkipWithError("the library is incomplete");
        benchmark::DoNotOptimize(controller.get());
    }
    state.SetItemsProcessed(state.iterations() * kPictures);
}
BENCHMARK(BM_LoadPictureLibrary)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    pictureFolder();  // made before anything is timed
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
