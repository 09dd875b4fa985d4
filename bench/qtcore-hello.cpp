// The smallest QtCore program: the floor of what any Qt command-line tool costs to start.
#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTextStream(stdout) << "hello\n";
    return 0;
}
