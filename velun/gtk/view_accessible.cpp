#include "view_accessible.hpp"

#include <mutex>

namespace velun {
namespace {

// The toolkit's view accessible reports neither "enabled" nor "sensitive", so a screen
// reader calls it "grayed" each time the window or a closed menu hands focus back to the
// view, before the page's own focused element is spoken. Its class is not ours, so the
// state set is mended where it is made.
constexpr const char* kViewKey = "velun-view";
AtkStateSet* (*toolkit_ref_state_set)(AtkObject*) = nullptr;

AtkStateSet* ref_state_set(AtkObject* accessible) {
    AtkStateSet* states = toolkit_ref_state_set ? toolkit_ref_state_set(accessible)
                                                : atk_state_set_new();
    auto* view = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(accessible), kViewKey));
    if (view && gtk_widget_is_sensitive(view)) {
        atk_state_set_add_state(states, ATK_STATE_ENABLED);
        atk_state_set_add_state(states, ATK_STATE_SENSITIVE);
        atk_state_set_add_state(states, ATK_STATE_FOCUSABLE);
    }
    return states;
}

} // namespace

void mend_view_accessible(GtkWidget* view) {
    AtkObject* accessible = gtk_widget_get_accessible(view);
    if (!accessible) return;
    // Weak: the accessible may outlive the view by a little while it is torn down.
    g_object_set_data(G_OBJECT(accessible), kViewKey, view);
    g_object_weak_ref(
        G_OBJECT(view),
        +[](gpointer acc, GObject*) { g_object_set_data(G_OBJECT(acc), kViewKey, nullptr); },
        accessible);
    static std::once_flag patched;
    std::call_once(patched, [accessible] {
        auto* klass = ATK_OBJECT_GET_CLASS(accessible);
        toolkit_ref_state_set = klass->ref_state_set;
        klass->ref_state_set = ref_state_set;
    });
}

} // namespace velun
