#include "core/InstallPaths.h"

#include "halverd/BuildPaths.h"

#include <QDir>
#include <QFileInfo>

namespace halverd::paths {

namespace {

constexpr char kBuildTreeMarker[] = "halverd-build-tree";

// The build tree's top: the program's folder or the one above it (bin/, tests/) holds the marker.
QString buildTreeRootFor(const QString& programDirectory) {
    if (programDirectory.isEmpty()) return {};
    for (const QString& candidate : {programDirectory, QDir::cleanPath(programDirectory + QStringLiteral("/.."))}) {
        if (QFileInfo(candidate + u'/' + QString::fromLatin1(kBuildTreeMarker)).isFile()) return candidate;
    }
    return {};
}

QString resolve(const QString& programDirectory, const char* fromBuildRoot, const char* fromProgram) {
    const QString root = buildTreeRootFor(programDirectory);
    if (!root.isEmpty()) return QDir::cleanPath(root + u'/' + QString::fromUtf8(fromBuildRoot));
    return QDir::cleanPath(programDirectory + u'/' + QString::fromUtf8(fromProgram));
}

}  // namespace

QString programDirectory() {
    static const QString folder = [] {
        const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
        return exe.isEmpty() ? QString() : QFileInfo(exe).absolutePath();
    }();
    return folder;
}

QString buildTreeRoot() { return buildTreeRootFor(programDirectory()); }

QString pluginDirectoryFor(const QString& folder) { return resolve(folder, kBuildPluginDir, kPluginDirFromProgram); }
QString dataDirectoryFor(const QString& folder) { return resolve(folder, kBuildDataDir, kDataDirFromProgram); }

QString pluginDirectory() { return pluginDirectoryFor(programDirectory()); }
QString dataDirectory() { return dataDirectoryFor(programDirectory()); }
QString libraryDirectory() { return resolve(programDirectory(), kBuildLibraryDir, kLibraryDirFromProgram); }

}  // namespace halverd::paths
