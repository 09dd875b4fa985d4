#include "core/InstallPaths.h"

#include "halverd/BuildPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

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

QString resolveFrom(const QString& root, const QString& programDirectory, const char* fromBuildRoot,
                    const char* fromProgram) {
    if (!root.isEmpty()) return QDir::cleanPath(root + u'/' + QString::fromUtf8(fromBuildRoot));
    return QDir::cleanPath(programDirectory + u'/' + QString::fromUtf8(fromProgram));
}

QString resolve(const QString& programDirectory, const char* fromBuildRoot, const char* fromProgram) {
    return resolveFrom(buildTreeRootFor(programDirectory), programDirectory, fromBuildRoot, fromProgram);
}

// The running program's folders, from its build tree as found once.
QString resolveForProgram(const char* fromBuildRoot, const char* fromProgram) {
    return resolveFrom(buildTreeRoot(), programDirectory(), fromBuildRoot, fromProgram);
}

}  // namespace

QString programDirectory() {
    static const QString folder = [] {
        // The kernel's link names the program by its canonical path already, with the links on
        // the way resolved when it started: read once, not resolved again part by part. A
        // program whose file is gone since (" (deleted)" after its name) has no folder to go by.
        char target[PATH_MAX];
        const ssize_t length = ::readlink("/proc/self/exe", target, sizeof target);
        if (length <= 0 || size_t(length) >= sizeof target || target[0] != '/') return QString();
        const QByteArray exe(target, length);
        struct stat status {};
        if (::stat(exe.constData(), &status) != 0 || !S_ISREG(status.st_mode)) return QString();
        return QFileInfo(QFile::decodeName(exe)).absolutePath();
    }();
    return folder;
}

QString buildTreeRoot() {
    // The program's own tree, looked for once: every folder of the product is found from it.
    static const QString root = buildTreeRootFor(programDirectory());
    return root;
}

QString pluginDirectoryFor(const QString& folder) { return resolve(folder, kBuildPluginDir, kPluginDirFromProgram); }
QString dataDirectoryFor(const QString& folder) { return resolve(folder, kBuildDataDir, kDataDirFromProgram); }

QString pluginDirectory() { return resolveForProgram(kBuildPluginDir, kPluginDirFromProgram); }
QString dataDirectory() { return resolveForProgram(kBuildDataDir, kDataDirFromProgram); }
QString libraryDirectory() { return resolveForProgram(kBuildLibraryDir, kLibraryDirFromProgram); }

}  // namespace halverd::paths
