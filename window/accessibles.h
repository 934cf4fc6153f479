#pragma once

#include <glib-object.h>

// The accessible objects GTK makes for the form's own widget classes, each
// registered by its class. A control outside the window's client area (the
// card and the pane right of the narrow window, the parking strip below it)
// is not showing to assistive technologies, as it is not to the eye, and
// they are told when that changes.
namespace kelvo {

// A picture button's: over what GTK tells of any widget, the default action,
// "click", which runs the picture's click as the mouse does.
GType PictureAccessibleType();

// A pane's: what GTK tells of any container.
GType PaneAccessibleType();

}  // namespace kelvo
