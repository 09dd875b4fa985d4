// Must not compile: the core's include path carries no Qt Widgets or Gui header (LayeringTest).
#include <QWidget>
