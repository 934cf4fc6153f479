#include "window/accessibles.h"

#include <glibmm/main.h>
#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>

#include "window/picture_button.h"

namespace kelvo {

namespace {

// Whether any of the widget lies inside its window's client area.
bool InView(GtkWidget* widget) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  int x = 0;
  int y = 0;
  if (!gtk_widget_get_mapped(widget) || !gtk_widget_translate_coordinates(widget, toplevel, 0, 0, &x, &y)) {
    return false;
  }
  return x < gtk_widget_get_allocated_width(toplevel) && y < gtk_widget_get_allocated_height(toplevel) &&
         x + gtk_widget_get_allocated_width(widget) > 0 && y + gtk_widget_get_allocated_height(widget) > 0;
}

// One accessible type over a GTK one: SHOWING only while in view. GTK tells
// of mapping and unmapping itself; a move into or out of view is told here,
// when the layout places its children anew (the window widened or narrowed).
template <const char* kName>
struct InViewAccessible {
  static inline AtkObjectClass* parent_class = nullptr;

  static GtkWidget* WidgetOf(AtkObject* accessible) {
    return gtk_accessible_get_widget(GTK_ACCESSIBLE(accessible));
  }

  static AtkStateSet* RefStateSet(AtkObject* accessible) {
    AtkStateSet* states = parent_class->ref_state_set(accessible);
    GtkWidget* widget = WidgetOf(accessible);
    if (widget != nullptr && !InView(widget)) {
      atk_state_set_remove_state(states, ATK_STATE_SHOWING);
    }
    return states;
  }

  // Kept on the accessible as 1 (out of view) or 2 (in view); none before the first look.
  static void LookAgain(AtkObject* accessible) {
    constexpr const char* kKey = "kelvo-in-view";
    GtkWidget* widget = WidgetOf(accessible);
    if (widget == nullptr) {
      return;
    }
    const bool in_view = InView(widget);
    const int last = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(accessible), kKey));
    if (last != 0 && (last == 2) != in_view) {
      atk_object_notify_state_change(accessible, ATK_STATE_SHOWING, in_view ? TRUE : FALSE);
    }
    g_object_set_data(G_OBJECT(accessible), kKey, GINT_TO_POINTER(in_view ? 2 : 1));
  }

  // The widget moved, or the container it is in was given a new size: in a
  // free layout a child keeps its own allocation while the window widens.
  static void OnAllocated(GtkWidget* /*widget_or_parent*/, GdkRectangle* /*allocation*/,
                          gpointer accessible) {
    LookAgain(ATK_OBJECT(accessible));
  }

  static void WatchParent(GtkWidget* widget, gpointer accessible) {
    if (GtkWidget* parent = gtk_widget_get_parent(widget)) {
      g_signal_connect_object(parent, "size-allocate", G_CALLBACK(OnAllocated), accessible, GConnectFlags{});
    }
  }

  static void OnParentSet(GtkWidget* widget, GtkWidget* /*old_parent*/, gpointer accessible) {
    WatchParent(widget, accessible);
  }

  static void Initialize(AtkObject* accessible, gpointer widget) {
    parent_class->initialize(accessible, widget);
    g_signal_connect_object(widget, "size-allocate", G_CALLBACK(OnAllocated), accessible, GConnectFlags{});
    g_signal_connect_object(widget, "parent-set", G_CALLBACK(OnParentSet), accessible, GConnectFlags{});
    WatchParent(GTK_WIDGET(widget), accessible);
  }

  static void ClassInit(gpointer klass, gpointer /*data*/) {
    parent_class = ATK_OBJECT_CLASS(g_type_class_peek_parent(klass));
    ATK_OBJECT_CLASS(klass)->ref_state_set = RefStateSet;
    ATK_OBJECT_CLASS(klass)->initialize = Initialize;
  }

  static GType Register(GType parent) {
    GTypeQuery query{};
    g_type_query(parent, &query);
    return g_type_register_static_simple(parent, kName, query.class_size, ClassInit, query.instance_size,
                                         nullptr, GTypeFlags{});
  }
};

constexpr char kPictureAccessibleName[] = "KelvoPictureAccessible";
constexpr char kPaneAccessibleName[] = "KelvoPaneAccessible";

PictureButton* ButtonOf(gpointer accessible) {
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(accessible));
  if (widget == nullptr) {  // the widget is already gone
    return nullptr;
  }
  return dynamic_cast<PictureButton*>(Glib::wrap(widget));
}

constexpr const char* kClick = "click";

gint ActionCount(AtkAction* action) {
  const PictureButton* button = ButtonOf(action);
  return button != nullptr && button->IsPushButton() ? 1 : 0;
}

gboolean DoAction(AtkAction* action, gint index) {
  PictureButton* button = ButtonOf(action);
  if (index != 0 || button == nullptr || !button->IsPushButton() || !button->is_visible()) {
    return FALSE;
  }
  // The caller is answered first: the click may take a while (a page's web
  // engine starting) or end the program, and an assistive technology waits
  // on its answer. The connection goes with the button if it goes first.
  Glib::signal_idle().connect_once(sigc::mem_fun(*button, &PictureButton::Activate));
  return TRUE;
}

const gchar* ActionName(AtkAction* action, gint index) {
  return index == 0 && ActionCount(action) == 1 ? kClick : nullptr;
}

void InitAction(gpointer iface, gpointer /*data*/) {
  auto* action = static_cast<AtkActionIface*>(iface);
  action->do_action = DoAction;
  action->get_n_actions = ActionCount;
  action->get_name = ActionName;
}

}  // namespace

GType PictureAccessibleType() {
  static const GType type = [] {
    const GType registered = InViewAccessible<kPictureAccessibleName>::Register(GTK_TYPE_WIDGET_ACCESSIBLE);
    const GInterfaceInfo action{
        .interface_init = InitAction, .interface_finalize = nullptr, .interface_data = nullptr};
    g_type_add_interface_static(registered, ATK_TYPE_ACTION, &action);
    return registered;
  }();
  return type;
}

GType PaneAccessibleType() {
  static const GType type = InViewAccessible<kPaneAccessibleName>::Register(GTK_TYPE_CONTAINER_ACCESSIBLE);
  return type;
}

}  // namespace kelvo
