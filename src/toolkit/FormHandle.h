#pragma once
// An action's form is a widget; the core hands it about as an opaque handle (FormHandle, in
// core/BundleAction.h). These convert between the two: a form module when it makes its form or
// receives its parent, the editor when it places the form in its window.

#include "core/BundleAction.h"

class QWidget;

namespace halverd {

inline FormHandle* formHandle(QWidget* form) { return reinterpret_cast<FormHandle*>(form); }
inline QWidget* formWidget(FormHandle* form) { return reinterpret_cast<QWidget*>(form); }

}  // namespace halverd
