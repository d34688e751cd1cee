#pragma once

#include <gtk/gtk.h>

namespace velun {

// Makes the web view's own accessible (the socket the page's tree hangs from) report
// itself enabled and sensitive like any other live widget.
void mend_view_accessible(GtkWidget* view);

} // namespace velun
