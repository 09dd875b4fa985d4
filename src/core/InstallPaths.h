#pragma once
// Where the product's own files are, found from the running program so that an installation
// can be moved as a whole (a prefix chosen at install time, a staging root, a relocated tree).
//
// An installed program finds its plug-ins and data relative to its own folder:
// BINDIR/../LIBDIR/halverd/plugins and BINDIR/../DATADIR/halverd, with the folders as the
// build configured them. A program (or test) that runs from the build tree, which CMake marks
// with the file "halverd-build-tree" at its top, finds them in the build tree instead. No
// absolute path of the build is compiled in: an installed program never looks there.

#include <QString>

namespace halverd::paths {

// The folder of the running program's executable (from /proc/self/exe).
QString programDirectory();

// The top of the build tree the program runs from, or "" when it runs from an installation.
QString buildTreeRoot();

// The folder of the product's action bundles, and of its data (the language list, the stock
// pictures, the password assistant's resources).
QString pluginDirectory();
QString dataDirectory();
// The folder of the product's private libraries (the editor among them).
QString libraryDirectory();

// The same, found from a given program folder (tests).
QString pluginDirectoryFor(const QString& programDirectory);
QString dataDirectoryFor(const QString& programDirectory);

}  // namespace halverd::paths
