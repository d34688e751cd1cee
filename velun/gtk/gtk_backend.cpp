/*
 * Runs the program's windows on GTK 3, each a top-level window with one WebKitGTK view that shows
 * the app's page from its own scheme. Set-up comes first: it records the GTK thread, makes the
 * token, the content policy and the shared web context, and creating a window relies on all of
 * these. A page's call enters through the injected bridge script and is checked against the token
 * and the page's address. It then goes to the invoke hook with a responder that brings the answer
 * back to the GTK thread. Window records sit in one list from creation until GTK destroys the
 * window, so delayed callbacks look the window up again before they touch it. Dialogs and the menu
 * bar end by giving focus back to the page's focused element.
 */
#include "gtk_backend.hpp"
#include "page_policy.hpp"
#include "view_accessible.hpp"
#include "window_fit.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <random>
#include <thread>
#include <utility>

namespace velun {

namespace {

// Each of the 32 characters is one of 16 hex digits, so the token carries up to 128 bits. Hex
// digits also need no escaping where bridge_script pastes the token between quotes in JavaScript
// source.
std::string random_token() {
    std::random_device rd;
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 32; ++i) token.push_back(hex[rd() % 16]);
    return token;
}

// Injected into the top frame of our own pages. The token lives only in this
// closure, so frames that did not get the script cannot make calls.
std::string bridge_script(const std::string& token) {
    // A missing message handler or a second run leaves the page unchanged, so the handler must be
    // registered before the page loads. Replies arrive as JSON text and are parsed here; undefined
    // or null becomes null, and a failure is rethrown as its bare message. The listener table has
    // no prototype, so an event named like a built-in property finds nothing inherited. The
    // payload is parsed once and shared by an event's handlers, and one that throws is logged
    // without stopping the others.
    return R"JS((function () {
  if (window.top !== window || window.__VELUN__) return;
  var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velun;
  if (!mh) return;
  var post = mh.postMessage.bind(mh);
  var token = ")JS" + token + R"JS(";
  var listeners = Object.create(null);
  var nextId = 1;
  function invoke(cmd, args) {
    var message = { token: token, cmd: String(cmd), args: args === undefined ? {} : args };
    return post(message).then(function (text) {
      return text === undefined || text === null ? null : JSON.parse(text);
    }, function (err) {
      throw (err && typeof err === "object" && "message" in err) ? err.message : String(err);
    });
  }
  function listen(event, handler) {
    var id = nextId++;
    (listeners[event] = listeners[event] || new Map()).set(id, handler);
    return id;
  }
  function unlisten(event, id) {
    var map = listeners[event];
    if (map) map.delete(id);
  }
  Object.defineProperty(window, "__VELUN__", {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten })
  });
  Object.defineProperty(window, "__VELUN_EVENT__", {
    value: function (event, payloadText) {
      var map = listeners[event];
      if (!map) return;
      var payload = JSON.parse(payloadText);
      map.forEach(function (handler, id) {
        try { handler({ event: event, id: id, payload: payload }); } catch (e) { console.error(e); }
      });
    }
  });
})();)JS";
}

// A key of 0 stands for no shortcut; key_for returns it for text it cannot turn into a key.
struct KeySpec {
    guint key = 0;
    GdkModifierType mods = GdkModifierType(0);
};

// Missing text, text that does not parse and a key name GDK does not know all give the empty spec,
// so a bad shortcut costs only the hint beside the label. A parsed key "Z" with ctrl set becomes
// the keyval of small z with GDK_CONTROL_MASK.
KeySpec key_for(const std::optional<std::string>& text) {
    KeySpec spec;
    if (!text) return spec;
    auto acc = parse_accelerator(*text);
    if (!acc) return spec;
    // GDK has its own key names, so "/" must be asked for as "slash" and "Esc" as "Escape". A key
    // that is not in the table, such as "F5", goes to GDK as written.
    static const std::map<std::string, std::string> names = {
        {"Enter", "Return"}, {"/", "slash"},   {",", "comma"},     {".", "period"},
        {"Tab", "Tab"},      {"Space", "space"}, {"Esc", "Escape"}, {"Escape", "Escape"},
        {"Delete", "Delete"}, {"Backspace", "BackSpace"}, {"=", "equal"}, {"-", "minus"}};
    auto it = names.find(acc->key);
    std::string name = it != names.end() ? it->second : acc->key;
    guint keyval = gdk_keyval_from_name(name.c_str());
    // This is GDK's answer for a name it does not know.
    if (keyval == GDK_KEY_VoidSymbol) return spec;
    // Letters are kept in lower case and Shift is carried in the modifiers alone, so "Z" and "z"
    // give the same spec.
    spec.key = gdk_keyval_to_lower(keyval);
    int mods = 0;
    if (acc->ctrl) mods |= GDK_CONTROL_MASK;
    if (acc->shift) mods |= GDK_SHIFT_MASK;
    if (acc->alt) mods |= GDK_MOD1_MASK;
    if (acc->super) mods |= GDK_SUPER_MASK;
    spec.mods = GdkModifierType(mods);
    return spec;
}

// Shows a shortcut beside the label without binding it: the page handles keys.
void show_accelerator(GtkWidget* item, const std::optional<std::string>& text) {
    // Items built with a label or a mnemonic hold an accelerator label as their child; an item
    // with another child, or none, is left as it is. An empty spec passes key 0, which takes away
    // a hint shown before.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
    if (!GTK_IS_ACCEL_LABEL(child)) return;
    KeySpec spec = key_for(text);
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), spec.key, spec.mods);
}

// The underscore in a label marks the mnemonic letter, which works because make_item builds these
// items with the mnemonic constructor. A null accel means no shortcut is shown.
struct Predef {
    const char* label;
    const char* accel;
};
// These shortcuts are only displayed, like the others; choosing the item runs run_predefined. The
// return after the switch serves a value outside the listed kinds.
Predef predefined_look(PredefinedKind kind) {
    switch (kind) {
    case PredefinedKind::Undo: return {"_Undo", "Ctrl+Z"};
    case PredefinedKind::Redo: return {"_Redo", "Ctrl+Y"};
    case PredefinedKind::Cut: return {"Cu_t", "Ctrl+X"};
    case PredefinedKind::Copy: return {"_Copy", "Ctrl+C"};
    case PredefinedKind::Paste: return {"_Paste", "Ctrl+V"};
    case PredefinedKind::SelectAll: return {"Select _All", "Ctrl+A"};
    case PredefinedKind::Minimize: return {"_Minimize", "Ctrl+M"};
    case PredefinedKind::Maximize: return {"Ma_ximize", nullptr};
    case PredefinedKind::CloseWindow: return {"Close", "Alt+F4"};
    case PredefinedKind::About: return {"_About", nullptr};
    }
    return {"", nullptr};
}

} // namespace

// GTK and WebKit callbacks get raw pointers to this object or to its Window records, so it must
// outlive the main loop and the work queued on it. Window records are made in create_window and
// freed in on_destroy and nowhere else.
class GtkBackend : public Backend {
  public:
    explicit GtkBackend(UrlOpener open_in_browser) : open_in_browser_(std::move(open_in_browser)) {}
    // Each label still queued holds the one reference announce took, and it is given back here.
    ~GtkBackend() override {
        for (auto* notice : notices_) g_object_unref(notice);
    }

    // Must succeed before a window is created, since windows need the token, the web context and
    // the stored context. Without a display it fails before any WebKit object is made.
    std::expected<void, std::string> init(const Context& context, const AppPaths& paths,
                                          BackendHooks hooks) override {
        // Only the address is kept, so the caller's context must live as long as this object.
        // Assets, configuration, icon and package details are read from it later, on demand.
        context_ = &context;
        hooks_ = std::move(hooks);
        // The calling thread is taken for the GTK thread from here on: quit and the script
        // responders compare against it, so run must be called on this same thread.
        main_thread_ = std::this_thread::get_id();
        // Scroll bars that stay: the web view's overlay bars flash on every layout and fade
        // out again, repainting the scroller's edge (and whatever is painted under it) on
        // each frame of the fade and the whole view when they come and go. With software
        // painting that kept a core busy while the user typed anywhere in a page with a
        // scrolling list. Classic bars are painted once, as the page's style sheet draws
        // them. Set before the toolkit starts; the web processes inherit it. A value the
        // user gave stands.
        g_setenv("GTK_OVERLAY_SCROLLING", "0", FALSE);
        if (!gtk_init_check(nullptr, nullptr))
            return std::unexpected(std::string(
                "cannot open a display: no graphical session is reachable (is DISPLAY or "
                "WAYLAND_DISPLAY set?)"));
        // One token serves all windows: bridge_script writes it into each page and
        // on_script_message compares it on each call.
        token_ = random_token();
        // With assets the policy is built from the configured text and the hashes of the scripts
        // and styles; without them the hash lists are empty. With no configured policy the string
        // stays empty and on_scheme sends no policy header.
        if (context.config.csp && context.assets)
            policy_ = page_policy(*context.config.csp, context.assets->script_hashes(),
                                  context.assets->style_hashes());
        else if (context.config.csp)
            policy_ = page_policy(*context.config.csp, {}, {});
        // Kept for save dialogs; while it is empty they start in the home folder.
        if (auto d = paths.download_dir())
            downloads_ = d->string();

        // With a data folder, storage and cache get two sibling folders in it. Without one the
        // session is ephemeral and the page's storage ends with the process.
        auto data = paths.data_dir();
        WebKitWebsiteDataManager* manager = nullptr;
        if (data) {
            auto base = (*data / "webview").string();
            auto cache = (*data / "webview-cache").string();
            // The page's storage holds mail: its folders are made for the user alone before
            // WebKit makes them with modes of its own.
            for (const auto* dir : {&base, &cache})
                g_mkdir_with_parents(dir->c_str(), 0700);
            manager = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                      "base-cache-directory", cache.c_str(),
                                                      nullptr);
            // Cookies live in memory unless told otherwise: the back end's device cookie must
            // outlive a restart, or a session that ended could never be brought back.
            webkit_cookie_manager_set_persistent_storage(
                webkit_website_data_manager_get_cookie_manager(manager),
                (*data / "webview" / "cookies.sqlite").c_str(),
                WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        } else {
            manager = webkit_website_data_manager_new_ephemeral();
        }
        web_context_ = webkit_web_context_new_with_website_data_manager(manager);
        // The web context holds its own reference, so the one from the constructor can go.
        g_object_unref(manager);
        // One page, loaded once, from our own scheme: a browser's memory caches of pages and
        // resources it might load again hold nothing it will use.
        webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
        // The page comes from a custom scheme, which WebKit does not by itself treat like https.
        // Both registrations, and the handler that serves the scheme, must be in place before the
        // first view loads an address.
        webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme);
        webkit_web_context_register_uri_scheme(web_context_, app_scheme, &GtkBackend::on_scheme,
                                               this, nullptr);

        // The variable only has to be present; its value is not read here. This is settled before
        // any view exists because a view can be marked as controlled by automation only while it
        // is being constructed.
        automation_ = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
        if (automation_) {
            webkit_web_context_set_automation_allowed(web_context_, TRUE);
            g_signal_connect(web_context_, "automation-started",
                             G_CALLBACK(&GtkBackend::on_automation_started), this);
        }
        return {};
    }

    // Scripts are handed over when a window is created, so one added later reaches only windows
    // made after it.
    void add_init_script(std::string source) override { init_scripts_.push_back(std::move(source)); }

    // The order matters: scripts and the message handler are set before the load starts, because
    // the bridge looks for its handler at document start and gives up without it. The Window
    // record is complete and in the list before the address is loaded. The function has no failing
    // path of its own.
    std::expected<void, std::string> create_window(const WindowConfig& config) override {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
        place_on_screen(window, config);
        gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
        gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
        gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
        gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
        gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focus);
        if (config.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        std::string bridge = bridge_script(token_);
        // The bridge goes in first, so the init scripts that follow can already use
        // window.__VELUN__.
        add_script(content, bridge);
        for (const auto& s : init_scripts_) add_script(content, s);
        add_frame_guard(content);
        // The colour is pasted into script and style sheet text, so a look is used only when its
        // background has the strict form is_hex_colour accepts. Otherwise the window starts with
        // the toolkit's colours.
        bool painted = config.look && is_hex_colour(config.look->background);
        if (painted) add_script(content, start_look_script(*config.look));

        // The page's cue tones also sound when no key was pressed (the mail data loaded at
        // start); without this its audio stays suspended until a gesture and the tone is lost.
        // Only the app's own page plays media: the reader strips it from mail.
        WebKitWebsitePolicies* policies =
            webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
        // The web context, the content manager, the policies and the automation mark can only be
        // given at construction, hence g_object_new with properties and no setters afterwards.
        GtkWidget* view =
            GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                    "user-content-manager", content, "website-policies", policies,
                                    "is-controlled-by-automation", automation_ ? TRUE : FALSE,
                                    nullptr));
        // The view now holds references to both objects, which is why content can still be used
        // further down after its own reference is dropped.
        g_object_unref(policies);
        g_object_unref(content);
        mend_view_accessible(view);
        if (painted) paint_before_page(window, view, config.look->background);

        // The box and the menu bar are still null here; the box is filled in below and the bar by
        // attach_menu. The record belongs to the window's "destroy" handler, which deletes it.
        auto* win = new Window{config.label, window, view, nullptr, nullptr, this, {}};
        win->maximizable = config.maximizable;
        win->minimizable = config.minimizable;
        // The name must match the bridge's messageHandlers.velun and the detail of the signal
        // below. With the "with reply" form, postMessage in the page returns a promise that the
        // reply settles.
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "velun",
                                                                               nullptr);
        g_signal_connect(content, "script-message-with-reply-received::velun",
                         G_CALLBACK(&GtkBackend::on_script_message), win);
        g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkBackend::on_decide_policy), this);
        // No page of ours gets a second view: "create" answers none, so window.open gives the
        // page null. A web address it asked for goes to the browser instead.
        g_signal_connect(view, "create", G_CALLBACK(&GtkBackend::on_create), this);
        g_signal_connect(view, "run-file-chooser", G_CALLBACK(&GtkBackend::on_run_file_chooser),
                         win);
        g_signal_connect(view, "context-menu", G_CALLBACK(&GtkBackend::on_context_menu), nullptr);
        g_signal_connect(view, "permission-request", G_CALLBACK(&GtkBackend::on_permission_request),
                         nullptr);
        g_signal_connect(view, "web-process-terminated",
                         G_CALLBACK(&GtkBackend::on_web_process_terminated), win);
        // The page closing itself destroys the window at once, without the delete event that
        // gtk_window_close sends. The record is then freed through on_destroy as with any other
        // closing.
        g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer w) {
                             gtk_widget_destroy(static_cast<Window*>(w)->window);
                         }),
                         win);

        WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        // The composer records audio messages from the microphone; the permission
        // request below decides who may have it.
        webkit_settings_set_enable_media_stream(settings, TRUE);
        // The page's console on our standard output, for tests that read what the page
        // was refused.
        if (const char* console = std::getenv("VELUN_PAGE_CONSOLE"); console && *console == '1')
            webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        win->box = box;
        gtk_container_add(GTK_CONTAINER(window), box);
        // The view is packed from the end and takes all spare room, so a menu bar packed from the
        // start lands above it, even when it is added or replaced long after the window was made.
        gtk_box_pack_end(GTK_BOX(box), view, TRUE, TRUE, 0);
        windows_.push_back(win);
        if (menu_) attach_menu(*win);

        // Destruction by the user, the page or the program passes through this one handler, which
        // takes the record off the list and frees it.
        g_signal_connect(window, "destroy", G_CALLBACK(&GtkBackend::on_destroy), win);
        // Kept so that reload can return to the first address whatever the view shows by then. A
        // configured "index.html" becomes the app's origin followed by "/index.html".
        win->url = std::string(app_origin) + "/" + config.url;
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), win->url.c_str());
        // After the load has begun: the page's process starts meanwhile.
        if (const Icon& icon = context_->default_window_icon; icon.rgba && icon.width && icon.height) {
            // The pixbuf wraps the icon's bytes without copying them, so they must stay in place
            // while GTK uses the icon. Each pixel has four bytes, so a row of a 32 pixel wide icon
            // is 128 bytes.
            GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8,
                                                         int(icon.width), int(icon.height),
                                                         int(icon.width * 4), nullptr, nullptr);
            gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
            g_object_unref(pixbuf);
        }
        if (config.visible) gtk_widget_show_all(window);
        // GTK remembers both requests for a window that is not shown yet and applies them when it
        // appears.
        if (config.maximized) gtk_window_maximize(GTK_WINDOW(window));
        if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
        // Typing goes to the page from the start and not to the menu bar.
        gtk_widget_grab_focus(view);
        return {};
    }

    bool has_window(std::string_view label) const override {
        for (auto* w : windows_)
            if (w->label == label) return true;
        return false;
    }

    // An empty label means every window. A label that matches none is not an error: the script
    // simply runs nowhere. The script's result is not collected, since no callback is given.
    std::expected<void, std::string> eval(std::string_view label, std::string script) override {
        for (auto* w : windows_) {
            if (!label.empty() && w->label != label) continue;
            webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(w->view), script.c_str(),
                                                gssize(script.size()), nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
        }
        return {};
    }

    // Rebuilds the bar in each open window; windows made later take the stored menu in
    // create_window. The menu must not be null, because attach_menu reads its items without
    // asking.
    std::expected<void, std::string> set_menu(std::shared_ptr<Menu> menu) override {
        menu_ = std::move(menu);
        for (auto* w : windows_) attach_menu(*w);
        return {};
    }

    // Updates the entry's item in each window that shows it. With windows open and the id in none
    // of them the call fails; with no window open it succeeds, as later windows build their items
    // from the menu itself.
    std::expected<void, std::string> refresh_menu_entry(const MenuEntry& entry) override {
        bool found = false;
        for (auto* w : windows_) {
            auto it = w->items.find(entry.id);
            if (it == w->items.end()) continue;
            found = true;
            GtkWidget* item = it->second;
            // Setting a check item's state activates it as a click would. The flag makes
            // on_item_activate ignore that, or each refresh would be reported as a choice by the
            // user.
            guard_ = true;
            gtk_widget_set_sensitive(item, entry.enabled);
            if (GTK_IS_CHECK_MENU_ITEM(item))
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
            // Predefined items keep the fixed label and shortcut from predefined_look, and a
            // separator has neither.
            if (entry.kind != MenuKind::Predefined && entry.kind != MenuKind::Separator) {
                gtk_menu_item_set_label(GTK_MENU_ITEM(item), entry.label.c_str());
                show_accelerator(item, entry.accelerator);
            }
            guard_ = false;
        }
        if (!found && !windows_.empty())
            return std::unexpected("menu item " + entry.id + " is not shown");
        return {};
    }

    // The callback is queued before the loop starts, so it runs from inside the loop, once, and is
    // then deleted by the source's destroy function.
    void run(std::function<void()> on_ready) override {
        auto* task = new std::function<void()>(std::move(on_ready));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                return G_SOURCE_REMOVE;
            },
            task, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
        running_ = true;
        // A quit that came before run leaves the loop unentered, and the queued callback is then
        // not run from here.
        if (!quit_requested_) gtk_main();
        running_ = false;
    }

    // Works from any stage: called on another thread it posts itself to the GTK thread, and called
    // before run it leaves a flag that run reads.
    void quit() override {
        if (!on_main_thread()) {
            post([this] { quit(); });
            return;
        }
        quit_requested_ = true;
        // gtk_main_quit is only valid while a main loop runs, so both the flag and the loop level
        // are checked.
        if (running_ && gtk_main_level() > 0) gtk_main_quit();
    }

    // While the main loop runs, a task posted from another thread is queued for it, but one posted
    // on the GTK thread runs at once, before post returns. Callers must not count on a delay. The
    // boxed task is deleted after its single run.
    void post(std::function<void()> task) override {
        auto* boxed = new std::function<void()>(std::move(task));
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            +[](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                return G_SOURCE_REMOVE;
            },
            boxed, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    }

    bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

    // Orca hears page announcements only through a native object of role notification
    // that reports itself showing. The reader reads the object's text when it gets to the
    // event, which under load is after the next announcement: one label per text keeps
    // each text its own. The last few stay alive for events still queued.
    // The reader queues every notification, so both politeness levels speak alike.
    void announce(std::string text, Politeness) override {
        // The label is never put in a window, so no parent would own it. Sinking the floating
        // reference makes this object the owner until the label leaves the queue.
        GtkWidget* notice = GTK_WIDGET(g_object_ref_sink(gtk_label_new(text.c_str())));
        AtkObject* accessible = gtk_widget_get_accessible(notice);
        // The role is set before the state change is sent, since the reader needs to find a
        // notification when the event reaches it.
        atk_object_set_role(accessible, ATK_ROLE_NOTIFICATION);
        atk_object_notify_state_change(accessible, ATK_STATE_SHOWING, TRUE);
        notices_.push_back(notice);
        // Oldest first: with 32 kept, the 33rd announcement releases the first.
        while (notices_.size() > kNoticesKept) {
            g_object_unref(notices_.front());
            notices_.pop_front();
        }
    }

    // An empty label switches every open window and succeeds even when there is none; a named
    // window that is missing is an error. Windows created later start with WebKit's default, as
    // the choice is not stored here.
    std::expected<void, std::string> set_caret_browsing(std::string_view label,
                                                        bool enabled) override {
        bool found = false;
        for (auto* w : windows_) {
            if (!label.empty() && w->label != label) continue;
            found = true;
            webkit_settings_set_enable_caret_browsing(
                webkit_web_view_get_settings(WEBKIT_WEB_VIEW(w->view)), enabled);
        }
        if (!found && !label.empty()) return std::unexpected(no_window_text(label));
        return {};
    }

    // Loads the stored first address and does not reload the current one, which after load_html
    // would be the "/stopped" address. This also brings the page back after its process has ended.
    std::expected<void, std::string> reload(std::string_view label) override {
        Window* w = find_window(label);
        if (!w) return std::unexpected(no_window_text(label));
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(w->view), w->url.c_str());
        return {};
    }

    std::expected<void, std::string> load_html(std::string_view label,
                                               std::string_view html) override {
        Window* w = find_window(label);
        if (!w) return std::unexpected(no_window_text(label));
        // The view handed in need not end in a null character, which the C call requires, so the
        // text is copied first.
        std::string text(html);
        // Under our own origin, so the view's navigation policy lets it stand.
        std::string address = std::string(app_origin) + "/stopped";
        webkit_web_view_load_alternate_html(WEBKIT_WEB_VIEW(w->view), text.c_str(),
                                            address.c_str(), nullptr);
        return {};
    }

    std::vector<std::string> window_labels() const override {
        std::vector<std::string> labels;
        for (auto* w : windows_)
            labels.push_back(w->label);
        return labels;
    }

    // Sizes and positions are given in physical pixels: GTK's logical values times the window's
    // scale, so 800 by 600 at scale 2 is reported as 1600 by 1200. Until the window is realised
    // there is no GdkWindow. The flags are then clear, the outer size equals the inner one, and no
    // position or monitor is filled in.
    std::expected<WindowState, std::string> window_state(std::string_view label) const override {
        Window* w = find_window(label);
        if (!w)
            return std::unexpected(no_window_text(label));
        GtkWindow* gw = GTK_WINDOW(w->window);
        GdkWindow* gdk = gtk_widget_get_window(w->window); // null until realised
        GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
        int scale = gtk_widget_get_scale_factor(w->window);

        WindowState state;
        const char* title = gtk_window_get_title(gw);
        state.title = title ? title : "";
        state.maximized = gtk_window_is_maximized(gw);
        state.minimized = flags & GDK_WINDOW_STATE_ICONIFIED;
        state.fullscreen = flags & GDK_WINDOW_STATE_FULLSCREEN;
        state.focused = gtk_window_has_toplevel_focus(gw);
        state.visible = gtk_widget_get_visible(w->window);
        state.decorated = gtk_window_get_decorated(gw);
        state.resizable = gtk_window_get_resizable(gw);
        state.maximizable = w->maximizable;
        state.minimizable = w->minimizable;
        state.closable = gtk_window_get_deletable(gw);
        state.always_on_top = flags & GDK_WINDOW_STATE_ABOVE;
        state.enabled = gtk_widget_get_sensitive(w->window);
        state.scale_factor = scale;

        int width = 0, height = 0;
        gtk_window_get_size(gw, &width, &height);
        state.inner_size = {width * scale, height * scale};
        state.outer_size = state.inner_size;
        // The frame extents include what the window manager draws around the window, so the outer
        // values replace the copy of the inner size made above. Positions are filled in only where
        // the display system reveals them.
        if (gdk) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            state.outer_size = {frame.width * scale, frame.height * scale};
            if (positions_known()) {
                int x = 0, y = 0;
                gdk_window_get_origin(gdk, &x, &y);
                state.inner_position = PhysicalPosition{x * scale, y * scale};
                state.outer_position = PhysicalPosition{frame.x * scale, frame.y * scale};
            }
            if (GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk))
                state.monitor = monitor_info(m);
        }
        state.theme = current_theme();
        return state;
    }

    // Lists the monitors, the index of the primary one and, where it can be known, the pointer's
    // position.
    std::expected<ScreenState, std::string> screen_state() const override {
        ScreenState screen;
        GdkDisplay* display = gdk_display_get_default();
        if (!display)
            return std::unexpected(std::string("no display is open"));
        GdkMonitor* primary = gdk_display_get_primary_monitor(display);
        int n = gdk_display_get_n_monitors(display);
        for (int i = 0; i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            if (!m)
                continue;
            // The index is the place the monitor is about to take in the list and not its GDK
            // number, because null monitors are skipped. If monitor 0 is null and monitor 1 is the
            // primary, the index is 0.
            if (m == primary)
                screen.primary = screen.monitors.size();
            screen.monitors.push_back(monitor_info(m));
        }
        // Some display systems name no primary monitor; the first in the list then stands in for
        // it. With no monitors the index stays unset.
        if (!screen.primary && !screen.monitors.empty())
            screen.primary = 0;
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (pointer && positions_known()) {
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            GdkMonitor* at = gdk_display_get_monitor_at_point(display, x, y);
            // The pointer's logical position is scaled by the monitor it is on, or by 1 when no
            // monitor is found there.
            int scale = at ? gdk_monitor_get_scale_factor(at) : 1;
            screen.cursor = PhysicalPosition{x * scale, y * scale};
        }
        return screen;
    }

    // The calls are requests to the window manager, so success means that the request was made and
    // not that the window has already changed.
    std::expected<void, std::string> window_action(std::string_view label,
                                                   WindowAction action) override {
        Window* w = find_window(label);
        if (!w)
            return std::unexpected(no_window_text(label));
        GtkWindow* gw = GTK_WINDOW(w->window);
        switch (action) {
        case WindowAction::Minimize:
            gtk_window_iconify(gw);
            break;
        case WindowAction::ToggleMaximize:
            if (gtk_window_is_maximized(gw))
                gtk_window_unmaximize(gw);
            else
                gtk_window_maximize(gw);
            break;
        case WindowAction::Close:
            // Asks for closing as the title bar's button does, with a delete event first, so the
            // window is destroyed later and not inside this call.
            gtk_window_close(gw);
            break;
        case WindowAction::StartDragging: {
            // A call from the page carries no pointer event; the drag starts
            // where the pointer is, with the primary button held.
            GdkWindow* gdk = gtk_widget_get_window(w->window);
            GdkSeat* seat =
                gdk ? gdk_display_get_default_seat(gdk_window_get_display(gdk)) : nullptr;
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (!pointer)
                return std::unexpected(std::string("no pointer to drag the window with"));
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            // Button 1 is the primary button, and GDK_CURRENT_TIME takes the place of the event
            // time that a call from the page does not have.
            gdk_window_begin_move_drag_for_device(gdk, pointer, 1, x, y, GDK_CURRENT_TIME);
            break;
        }
        }
        return {};
    }

    // Returns as soon as the dialog is shown; the answer comes later through the response handler.
    // It is a list of paths, or no value when the user cancels. An unknown label still opens the
    // dialog, only without a parent window.
    void show_file_dialog(std::string_view label, FileDialogRequest request,
                          std::function<void(FileDialogAnswer)> done) override {
        Window* w = find_window(label);
        GtkWindow* parent = w ? GTK_WINDOW(w->window) : nullptr;
        bool save = request.mode == FileDialogRequest::Mode::Save;
        GtkFileChooserAction action = save                ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
        std::string title = !request.title.empty() ? request.title
                            : save                 ? "Save File"
                            : request.directory    ? "Select Folder"
                                                   : "Open File";
        GtkFileChooserNative* native =
            gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        // Saving names a single file, so a request for several is ignored there.
        gtk_file_chooser_set_select_multiple(chooser, request.multiple && !save);
        gtk_file_chooser_set_create_folders(chooser, request.can_create_directories);
        if (save)
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        // Only an absolute default path says where the dialog should open. A bare name does not,
        // so saving "report.pdf" starts in the download folder with that name filled in.
        bool placed =
            request.default_path && std::filesystem::path(*request.default_path).is_absolute();
        if (save && !placed) {
            // Not the shell's working folder, which means nothing to the user.
            std::error_code ec;
            // The folder may have been removed since init; the overload with an error code gives
            // false for it and does not throw.
            bool usable = !downloads_.empty() && std::filesystem::is_directory(downloads_, ec);
            gtk_file_chooser_set_current_folder(chooser,
                                                usable ? downloads_.c_str() : g_get_home_dir());
        }
        // Comes after the fallback folder, so an absolute path decides the place itself and a bare
        // name only fills in the name field.
        if (request.default_path)
            apply_default_path(chooser, *request.default_path, save);
        for (const auto& f : request.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const auto& ext : f.extensions)
                gtk_file_filter_add_pattern(filter, any_case_glob(ext).c_str());
            gtk_file_chooser_add_filter(chooser, filter); // takes the floating reference
        }

        // The callback is boxed because the signal carries only a pointer. The box is deleted by
        // the closure's destroy function when the dialog lets go of the handler.
        auto* pending = new std::function<void(FileDialogAnswer)>(
            answer_then_return_focus(label, std::move(done)));
        g_signal_connect_data(
            native, "response",
            G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                auto* finish = static_cast<std::function<void(FileDialogAnswer)>*>(data);
                std::optional<std::vector<std::string>> chosen;
                if (response == GTK_RESPONSE_ACCEPT) {
                    chosen.emplace();
                    // The list and each string in it belong to the caller, so each string is freed
                    // once it has been copied and the list after the loop.
                    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                    for (GSList* n = names; n; n = n->next) {
                        chosen->emplace_back(static_cast<char*>(n->data));
                        g_free(n->data);
                    }
                    g_slist_free(names);
                    if (chosen->empty())
                        chosen.reset(); // nothing local was chosen
                }
                // Moved out of its box before it is called, so a further response finds an empty
                // function and the answer is given once.
                auto callback = std::move(*finish);
                *finish = nullptr;
                // Released after the signal: the dialog is still emitting it.
                g_idle_add(
                    +[](gpointer d) -> gboolean {
                        g_object_unref(d);
                        return G_SOURCE_REMOVE;
                    },
                    dialog);
                if (callback)
                    callback(std::move(chosen));
            }),
            pending,
            +[](gpointer p, GClosure*) {
                delete static_cast<std::function<void(FileDialogAnswer)>*>(p);
            },
            GConnectFlags(0));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    }

    // The answer carries no choice: done gets an empty success value once the dialog is gone,
    // whichever way it was closed.
    void show_message_dialog(std::string_view label, MessageDialogRequest request,
                             std::function<void(std::expected<void, std::string>)> done) override {
        Window* w = find_window(label);
        GtkWindow* parent = w ? GTK_WINDOW(w->window) : nullptr;
        GtkMessageType type = request.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                              : request.kind == MessageKind::Error ? GTK_MESSAGE_ERROR
                                                                   : GTK_MESSAGE_INFO;
        // The message is passed as an argument to "%s" and never as the format itself, so a
        // percent sign in it is shown as written. A custom label replaces the stock OK button and
        // is added below with the same response.
        GtkWidget* dialog = gtk_message_dialog_new(
            parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
            request.ok_label.empty() ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s",
            request.message.c_str());
        if (!request.ok_label.empty())
            gtk_dialog_add_button(GTK_DIALOG(dialog), request.ok_label.c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        std::string title = request.title.empty() ? context_->config.product_name : request.title;
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        // Each response, Escape and the close button included, only destroys the dialog; the
        // answer is given in the destroy handler below.
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer) {
                             gtk_widget_destroy(GTK_WIDGET(d));
                         }),
                         nullptr);
        // Answered on destroy, which also covers the parent window going away.
        using Done = std::function<void(std::expected<void, std::string>)>;
        g_signal_connect_data(
            dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                auto* finish = static_cast<Done*>(data);
                // Emptied before the call, as in the file dialog, so a second "destroy" emission
                // has nothing left to answer.
                auto callback = std::move(*finish);
                *finish = nullptr;
                if (callback)
                    callback({});
            }),
            new Done(answer_then_return_focus(label, std::move(done))),
            +[](gpointer p, GClosure*) { delete static_cast<Done*>(p); }, GConnectFlags(0));
        gtk_widget_show_all(dialog);
    }

  private:
    // One open window. GTK owns the widgets; this record only points to them, and it is valid
    // exactly while it is in windows_. Code that runs later must therefore check that list or
    // search by label before using it.
    struct Window {
        std::string label;
        GtkWidget* window;
        GtkWidget* view;
        GtkWidget* box;
        GtkWidget* menubar;
        GtkBackend* backend;
        // Menu items of the current bar by entry id, for refresh_menu_entry. attach_menu clears
        // the map when it destroys the old bar, since the pointers die with it.
        std::map<std::string, GtkWidget*> items;
        // GTK has no such window properties; kept from the configuration.
        bool maximizable = true, minimizable = true;
        std::string url = {}; // the page's first address, where a reload starts again
    };

    // Gives null for an unknown label. An empty label has no special meaning here, unlike in eval
    // and set_caret_browsing.
    Window* find_window(std::string_view label) const {
        for (auto* w : windows_)
            if (w->label == label)
                return w;
        return nullptr;
    }

    std::expected<void, std::string> set_fullscreen(std::string_view label, bool on) override {
        Window* w = find_window(label);
        if (!w)
            return std::unexpected(no_window_text(label));
        if (on)
            gtk_window_fullscreen(GTK_WINDOW(w->window));
        else
            gtk_window_unfullscreen(GTK_WINDOW(w->window));
        return {};
    }

    // One capture in flight. The WebKit callback always comes (cancelled or
    // not) and frees it; the timer only answers early.
    struct Snapshot {
        GtkBackend* backend;
        std::string label;
        std::function<void(SnapshotAnswer)> done;
        GCancellable* cancel;
        guint timer = 0;
        // Set by the first answer. The timer and the WebKit callback can both come to answer, and
        // the later one is dropped, so done is called once.
        bool answered = false;
        long limit_ms = 0;
        void answer(SnapshotAnswer a) {
            if (answered)
                return;
            answered = true;
            done(std::move(a));
        }
    };

    // A missing window is answered before this returns. Otherwise the answer comes from whichever
    // is first, the timer or WebKit, and the record lives until WebKit's callback has run.
    void snapshot_window(std::string_view label, std::chrono::milliseconds limit,
                         std::function<void(SnapshotAnswer)> done) override {
        Window* w = find_window(label);
        if (!w) {
            done(std::unexpected(SnapshotFailure{SnapshotStage::NoWindow, no_window_text(label)}));
            return;
        }
        auto* snap = new Snapshot{this, std::string(label), std::move(done), g_cancellable_new()};
        snap->limit_ms = long(limit.count());
        // The delay is at least 1 ms, so a limit of zero or less still goes through the timer and
        // does not turn into a huge unsigned number.
        snap->timer = g_timeout_add_full(
            G_PRIORITY_DEFAULT, guint(std::max<long>(1, snap->limit_ms)),
            +[](gpointer p) -> gboolean {
                auto* s = static_cast<Snapshot*>(p);
                // Cleared because the source is ending: the WebKit callback must not remove a
                // source that no longer exists.
                s->timer = 0;
                g_cancellable_cancel(s->cancel);
                s->answer(std::unexpected(SnapshotFailure{
                    SnapshotStage::Capture, "the picture was not ready after " +
                                                std::to_string(s->limit_ms) + " ms"}));
                return G_SOURCE_REMOVE;
            },
            snap, nullptr);
        webkit_web_view_get_snapshot(
            WEBKIT_WEB_VIEW(w->view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
            snap->cancel,
            +[](GObject* source, GAsyncResult* result, gpointer p) {
                auto* s = static_cast<Snapshot*>(p);
                // A timer still pending would fire on the record deleted at the end of this
                // callback, so it is removed first.
                if (s->timer)
                    g_source_remove(s->timer);
                GError* error = nullptr;
                cairo_surface_t* view_picture =
                    webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (!s->answered) {
                    if (!view_picture) {
                        s->answer(std::unexpected(SnapshotFailure{
                            SnapshotStage::Capture, error && error->message ? error->message : ""}));
                    } else {
                        // The window may have closed while WebKit worked, so it is looked up again
                        // by label and no Window pointer is kept in the record.
                        Window* win = s->backend->find_window(s->label);
                        if (!win)
                            s->answer(std::unexpected(SnapshotFailure{
                                SnapshotStage::NoWindow, no_window_text(s->label)}));
                        else
                            s->answer(window_picture(*win, view_picture));
                    }
                }
                // Reached whether or not the timer answered first: a picture that comes too late
                // is released unused, and the record is deleted only here.
                if (view_picture)
                    cairo_surface_destroy(view_picture);
                if (error)
                    g_error_free(error);
                g_object_unref(s->cancel);
                delete s;
            },
            snap);
    }

    // The whole window (menu bar included) with the page's own picture laid
    // over the view, whose drawing outside a frame may be empty.
    static SnapshotAnswer window_picture(Window& w, cairo_surface_t* view_picture) {
        // GTK's sizes are logical, so the image is made scale times larger in both directions: a
        // window of 800 by 600 at scale 2 gives a picture of 1600 by 1200.
        int scale = gtk_widget_get_scale_factor(w.window);
        int width = gtk_widget_get_allocated_width(w.window);
        int height = gtk_widget_get_allocated_height(w.window);
        cairo_surface_t* surface =
            cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale);
        // With the device scale set, the drawing below can use GTK's logical coordinates and still
        // fill all the pixels.
        cairo_surface_set_device_scale(surface, scale, scale);
        cairo_t* cr = cairo_create(surface);
        gtk_widget_draw(w.window, cr);
        int x = 0, y = 0;
        // Finds where the view starts inside the window: with a menu bar 30 units high and no
        // other offset, the page's picture goes to y = 30.
        gtk_widget_translate_coordinates(w.view, w.window, 0, 0, &x, &y);
        cairo_rectangle(cr, x, y, gtk_widget_get_allocated_width(w.view),
                        gtk_widget_get_allocated_height(w.view));
        // Keeps the page's picture within the view, so it cannot cover the menu bar drawn before
        // it.
        cairo_clip(cr);
        cairo_set_source_surface(cr, view_picture, x, y);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        WindowSnapshot shot;
        shot.width = width * scale;
        shot.height = height * scale;
        // The encoder delivers the PNG in pieces, and each is appended to shot.png. It runs to its
        // end within this call, so a pointer to the local string is enough.
        cairo_status_t status = cairo_surface_write_to_png_stream(
            surface,
            +[](void* out, const unsigned char* data, unsigned int length) -> cairo_status_t {
                static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
                return CAIRO_STATUS_SUCCESS;
            },
            &shot.png);
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS)
            return std::unexpected(
                SnapshotFailure{SnapshotStage::Capture, cairo_status_to_string(status)});
        return shot;
    }


    // All geometry is logical units times this monitor's own scale. The name needs a model: maker
    // and model are joined, a model stands alone, and a maker without a model leaves the name
    // empty.
    static MonitorInfo monitor_info(GdkMonitor* m) {
        MonitorInfo info;
        const char* maker = gdk_monitor_get_manufacturer(m);
        const char* model = gdk_monitor_get_model(m);
        if (maker && model)
            info.name = std::string(maker) + " " + model;
        else if (model)
            info.name = model;
        int scale = gdk_monitor_get_scale_factor(m);
        GdkRectangle g, work;
        gdk_monitor_get_geometry(m, &g);
        gdk_monitor_get_workarea(m, &work);
        info.position = {g.x * scale, g.y * scale};
        info.size = {g.width * scale, g.height * scale};
        info.work_position = {work.x * scale, work.y * scale};
        info.work_size = {work.width * scale, work.height * scale};
        info.scale_factor = scale;
        return info;
    }

    // Wayland does not tell a client where its windows or the pointer are.
    static bool positions_known() {
        // The type is compared by name, which needs no Wayland header. No display at all also
        // counts as unknown.
        GdkDisplay* display = gdk_display_get_default();
        return display && std::string_view(G_OBJECT_TYPE_NAME(display)) != "GdkWaylandDisplay";
    }

    // Dark when the application preference is set or when the theme's name ends in a dark suffix,
    // so "Adwaita-dark" counts as dark and "Adwaita" does not. Without settings the answer is
    // light.
    static Theme current_theme() {
        GtkSettings* settings = gtk_settings_get_default();
        if (!settings)
            return Theme::Light;
        gboolean prefer_dark = FALSE;
        gchar* name = nullptr;
        // g_object_get hands over a copy of the name, which is freed once it is in the string.
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                     &name, nullptr);
        std::string theme = name ? name : "";
        g_free(name);
        bool dark = prefer_dark || theme.ends_with("-dark") || theme.ends_with("-Dark") ||
                    theme.ends_with(":dark");
        return dark ? Theme::Dark : Theme::Light;
    }

    // "pdf" -> "*.[pP][dD][fF]": file names differ in case more often than users expect.
    static std::string any_case_glob(const std::string& ext) {
        // Kept as a plain star, since "*.*" would leave out files whose name has no dot.
        if (ext == "*")
            return "*";
        std::string glob = "*.";
        // The character is unsigned because isalpha and its relatives must not be given negative
        // values, which bytes of UTF-8 text would be as plain char.
        for (unsigned char c : ext) {
            if (std::isalpha(c)) {
                glob += '[';
                glob += char(std::tolower(c));
                glob += char(std::toupper(c));
                glob += ']';
            } else if (c == '[' || c == ']' || c == '*' || c == '?') {
                // A character with a meaning in patterns is put in brackets so that it stands for
                // itself: "*" becomes "[*]".
                glob += '[';
                glob += char(c);
                glob += ']';
            } else {
                // Digits and other characters pass unchanged: "7z" gives "*.7[zZ]".
                glob += char(c);
            }
        }
        return glob;
    }

    // An existing folder opens there; a file path selects the file (or, when
    // saving, opens its folder with its name filled in); a bare name is the
    // suggested name of a new file.
    static void apply_default_path(GtkFileChooser* chooser, const std::string& path, bool save) {
        std::filesystem::path p(path);
        std::error_code ec;
        if (p.is_absolute() && std::filesystem::is_directory(p, ec)) {
            gtk_file_chooser_set_current_folder(chooser, path.c_str());
            return;
        }
        // For "/home/u/a.txt" the folder "/home/u" opens if it exists. Saving then fills in
        // "a.txt" even if there is no such file yet, while opening selects the file only if it is
        // there.
        if (p.is_absolute()) {
            std::string folder = p.parent_path().string();
            if (std::filesystem::is_directory(folder, ec))
                gtk_file_chooser_set_current_folder(chooser, folder.c_str());
            if (save)
                gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
            else if (std::filesystem::exists(p, ec))
                gtk_file_chooser_set_filename(chooser, path.c_str());
            return;
        }
        // Only the last part of a relative path is used, so "docs/a.txt" suggests "a.txt". When
        // opening, a relative path has no effect.
        if (save && !p.filename().empty())
            gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }

    // Runs the source in the top frame only and before the page's own scripts. The two null lists
    // mean no address is singled out or left out. The manager keeps its own reference to the
    // script.
    static void add_script(WebKitUserContentManager* content, const std::string& source) {
        WebKitUserScript* script = webkit_user_script_new(
            source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    // A frame inside our page never reaches the capture devices, even one of our own
    // origin: only the page itself asks, and the permission request cannot tell who did.
    static void add_frame_guard(WebKitUserContentManager* content) {
        // Injected into all frames, but it returns at once in the top one. The replaced methods
        // can be neither reconfigured nor written to, so a script in the frame cannot put the old
        // ones back.
        static constexpr const char* guard = R"JS((() => {
  if (window.top === window || !window.MediaDevices) return;
  const refuse = () => Promise.reject(new DOMException('Not allowed in a frame', 'NotAllowedError'));
  for (const name of ['getUserMedia', 'getDisplayMedia'])
    Object.defineProperty(MediaDevices.prototype, name, {value: refuse, configurable: false, writable: false});
})();)JS";
        WebKitUserScript* script =
            webkit_user_script_new(guard, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    // The microphone for our own page, refused to anything else; every other request
    // (camera, screen, location, notifications, device lists...) is refused.
    static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                          gpointer) {
        // What is asked for and the address of the view's page go to user_media_allowed, which
        // decides. A missing address is passed as an empty string.
        if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
            auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
            const char* uri = webkit_web_view_get_uri(view);
            MediaRequest ask{uri ? uri : "", bool(webkit_user_media_permission_is_for_audio_device(media)),
                             bool(webkit_user_media_permission_is_for_video_device(media)),
                             bool(webkit_user_media_permission_is_for_display_device(media))};
            if (user_media_allowed(app_origin, ask)) {
                webkit_permission_request_allow(request);
                return TRUE;
            }
        }
        // Refusals and requests of any other type end here. Returning TRUE tells WebKit the
        // request has been dealt with.
        webkit_permission_request_deny(request);
        return TRUE;
    }

    // The slash is part of the prefix: without it an address whose host merely begins with the
    // same letters as the app's origin would match too.
    static bool own_page(WebKitWebView* view) {
        const char* uri = webkit_web_view_get_uri(view);
        std::string_view u = uri ? uri : "";
        std::string prefix = std::string(app_origin) + "/";
        return u.starts_with(prefix);
    }

    // Checks a call from the page and passes it on with a responder. The page's promise stays open
    // until that responder is used, which may be long after this handler has returned.
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) {
        auto* win = static_cast<Window*>(data);
        GtkBackend* self = win->backend;
        // A value with no JSON form gives null, which is then parsed as the text "null". Text that
        // does not parse gives a discarded value and no exception; neither is an object, so both
        // are refused below.
        char* json_text = jsc_value_to_json(value, 0);
        nlohmann::json message = nlohmann::json::parse(json_text ? json_text : "null", nullptr, false);
        g_free(json_text);
        // The object test comes before the lookups because they throw on other JSON types. A call
        // needs the app's own page in the view, the right token and a command name that is a
        // string.
        if (!own_page(WEBKIT_WEB_VIEW(win->view)) || !message.is_object() ||
            message.value("token", std::string()) != self->token_ ||
            !message.contains("cmd") || !message["cmd"].is_string()) {
            webkit_script_message_reply_return_error_message(reply, "call refused: not from the app's own page");
            return TRUE;
        }
        Invocation call;
        call.name = message["cmd"].get<std::string>();
        // A message without arguments is passed on with an empty object, so commands do not meet a
        // missing value.
        call.args = message.contains("args") ? message["args"] : nlohmann::json::object();
        call.context.window_label = win->label;
        const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(win->view));
        call.context.origin = uri ? uri : "";

        // Both objects are held until the answer is delivered, since WebKit's own references may
        // be gone by then. finish releases the two, so it must run exactly once for each call.
        webkit_script_message_reply_ref(reply);
        JSCContext* js = jsc_value_get_context(value);
        g_object_ref(js);
        call.responder = Responder([self, reply, js](Answer answer) {
            auto finish = [reply, js, answer = std::move(answer)] {
                if (answer) {
                    // Bytes that are not valid UTF-8 are replaced and do not make dump throw. The
                    // text travels as one string, which the bridge parses on the other side.
                    std::string text = answer->dump(-1, ' ', false,
                                                    nlohmann::json::error_handler_t::replace);
                    JSCValue* v = jsc_value_new_string(js, text.c_str());
                    webkit_script_message_reply_return_value(reply, v);
                    g_object_unref(v);
                } else {
                    webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
                }
                webkit_script_message_reply_unref(reply);
                g_object_unref(js);
            };
            // JavaScript values and the reply may only be touched on the GTK thread, so an answer
            // from a worker thread is posted there.
            if (self->on_main_thread())
                finish();
            else
                self->post(std::move(finish));
        });
        // Called without a test for emptiness, unlike the other hooks, so invoke must have been
        // set in init.
        self->hooks_.invoke(std::move(call));
        return TRUE;
    }

    // The view stays on our own pages; web and mail links the user follows go to the
    // system's opener; everything else is stopped where it stands.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        // Turns WebKit's decision into a NavigationRequest and carries out the verdict. Each
        // navigation is either used or ignored here, and TRUE stops the default handling.
        auto* self = static_cast<GtkBackend*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE; // responses: the default handling
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        NavigationRequest request;
        request.uri = uri ? uri : "";
        // Only a link the user clicked counts as a gesture; a script that navigates during some
        // other click does not.
        request.user_gesture = webkit_navigation_action_is_user_gesture(action) &&
                               webkit_navigation_action_get_navigation_type(action) ==
                                   WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        request.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        switch (navigation_verdict(app_origin, request)) {
        case NavigationVerdict::Allow:
            webkit_policy_decision_use(decision);
            break;
        case NavigationVerdict::OpenOutside:
            webkit_policy_decision_ignore(decision);
            // A request for a new window goes straight to the browser opener, while a link
            // followed in place goes to the open_link hook, which may be unset.
            if (request.new_window)
                self->hand_to_browser(request.uri);
            else if (self->hooks_.open_link)
                self->hooks_.open_link(std::string(request.uri));
            break;
        case NavigationVerdict::Refuse:
            webkit_policy_decision_ignore(decision);
            break;
        }
        return TRUE;
    }

    // The page's process ended under it; the view stays, empty, until told what to load.
    // An end we asked for ourselves is not reported.
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
        auto* win = static_cast<Window*>(data);
        const char* why = nullptr;
        switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED: why = "crashed"; break;
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: why = "exceeded its memory limit"; break;
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return;
        }
        // A reason the switch does not list, as a newer WebKit might send, is reported simply as
        // "ended".
        if (!why) why = "ended";
        if (win->backend->hooks_.page_ended) win->backend->hooks_.page_ended(win->label, why);
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        auto* self = static_cast<GtkBackend*>(data);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (new_window_verdict(uri ? uri : "") == NavigationVerdict::OpenOutside)
            self->hand_to_browser(uri);
        return nullptr;
    }

    void hand_to_browser(std::string_view uri) {
        if (open_in_browser_) open_in_browser_(std::string(uri));
    }

    // Serves the app's files from the assets in memory. Each path finishes the request exactly
    // once, either with an error or with a response that carries type, cache and policy headers.
    static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkBackend*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        std::string_view u = uri ? uri : "";
        std::string prefix = std::string(app_origin) + "/";
        // Ends the request as a failed load; the 404 is the error's code and not the status of a
        // response the page could read.
        auto fail = [&](const std::string& text) {
            GError* error = g_error_new_literal(g_quark_from_static_string("velun-scheme"), 404,
                                                text.c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
        };
        if (!u.starts_with(prefix) || !self->context_->assets) {
            fail("asset not found: " + std::string(u));
            return;
        }
        const char* path = webkit_uri_scheme_request_get_path(request);
        auto asset = resolve_asset(*self->context_->assets, path ? path : "");
        if (!asset) {
            fail(asset.error());
            return;
        }
        // The type follows the key of the asset that was found and not the path that was asked
        // for.
        std::string type = mime_type_for(asset->key);
        // Taken before the bytes are moved out below, which would leave nothing to measure.
        auto size = gint64(asset->bytes.size());
        // The vector moves to the heap and GBytes points into it, so the file is not copied again.
        // It is deleted when the last user of the bytes, normally the stream, is done.
        auto* heap = new std::vector<std::uint8_t>(std::move(asset->bytes));
        GBytes* bytes = g_bytes_new_with_free_func(
            heap->data(), heap->size(), +[](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
            heap);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        // Text and JSON are declared as UTF-8: "text/html" becomes "text/html; charset=utf-8",
        // while "image/png" stays as it is.
        std::string content_type = type.starts_with("text/") || type == "application/json"
                                       ? type + "; charset=utf-8"
                                       : type;
        webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", content_type.c_str());
        soup_message_headers_append(headers, "Cache-Control", "no-cache");
        // On every response: documents and workers each take the policy of their own response.
        if (!self->policy_.empty())
            soup_message_headers_append(headers, "Content-Security-Policy", self->policy_.c_str());
        // The response takes over the headers, which is why they are not released here.
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    // Accepts exactly the form "#1a2b3c", and neither the short "#fff" nor a colour name.
    // create_window depends on this strictness, because the text is pasted unescaped into script
    // and style sheet source.
    static bool is_hex_colour(std::string_view text) {
        return text.size() == 7 && text[0] == '#' &&
               std::all_of(text.begin() + 1, text.end(), [](unsigned char c) { return std::isxdigit(c); });
    }

    // Until the page has painted, the window shows the colours of the look the user chose
    // last, not the toolkit's white: the window, the view under the page, and the page until
    // its own look applies (marks on the root: its background, the page's background variable,
    // the loader's; the page removes them with the loader).
    static void paint_before_page(GtkWidget* window, GtkWidget* view, const std::string& background) {
        GdkRGBA rgba;
        if (!gdk_rgba_parse(&rgba, background.c_str())) return;
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &rgba);
        GtkCssProvider* css = gtk_css_provider_new();
        // The rule is added to this window's own style context, so dialogs and other windows keep
        // the theme's colours.
        std::string rule = "window { background-color: " + background + "; }";
        gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }

    // At document start the page has no root element yet: the marks wait for it.
    static std::string start_look_script(const WindowLook& look) {
        // Builds a script that marks the root element at once if there is one, and otherwise
        // watches the document until it appears and then stops watching. The background is
        // inserted as it is, so it must have passed is_hex_colour.
        return std::string("(function(){function mark(r){") +
               "r.setAttribute('data-start-look','" + (look.dark ? "dark" : "light") + "');" +
               "['--cv-start-background','--bg-primary','background-color'].forEach(function(p){"
               "r.style.setProperty(p,'" + look.background + "');});}" +
               "if(document.documentElement)return mark(document.documentElement);" +
               "new MutationObserver(function(_,o){if(!document.documentElement)return;o.disconnect();"
               "mark(document.documentElement);}).observe(document,{childList:true});})();";
    }

    // The page is an application, not a document: the right button offers the editing
    // actions of a text field (or Copy for selected text) and nothing else: no reload, no
    // inspector, no navigation. Where none is left there is no menu.
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) {
        // Walks a copy, because removing an item changes the menu's own list. With Back,
        // separator, Cut, separator, separator, Inspect the loop keeps Cut and the separator after
        // it: the first has nothing kept before it and the third follows another separator.
        GList* items = g_list_copy(webkit_context_menu_get_items(menu));
        bool kept_any = false, separator_due = false;
        for (GList* i = items; i; i = i->next) {
            auto* item = static_cast<WebKitContextMenuItem*>(i->data);
            WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
            bool separator = webkit_context_menu_item_is_separator(item);
            // separator_due is true while the last item kept is a separator. The exchange sets it
            // when a separator is kept and refuses a second in a row.
            bool keep = separator ? kept_any && !std::exchange(separator_due, true) : editing_action(action);
            if (!keep) {
                webkit_context_menu_remove(menu, item);
                continue;
            }
            if (!separator) separator_due = false;
            kept_any = kept_any || !separator;
        }
        g_list_free(items);
        // A separator left last separates nothing.
        GList* left = webkit_context_menu_get_items(menu);
        if (GList* last = g_list_last(left);
            last && webkit_context_menu_item_is_separator(static_cast<WebKitContextMenuItem*>(last->data)))
            webkit_context_menu_remove(menu, static_cast<WebKitContextMenuItem*>(last->data));
        // TRUE tells WebKit not to show the menu, which would be empty.
        return kept_any ? FALSE : TRUE;
    }

    // An action not in this list, spelling guesses included, is taken out of the menu.
    static bool editing_action(WebKitContextMenuAction action) {
        switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
            return true;
        default:
            return false;
        }
    }

    // The configured size where it fits the monitor's work area (what panels and docks leave),
    // else that area; never off the screen. The frame a window manager adds is known only once
    // the window is shown, so it is measured then and the window corrected if it must be.
    static void place_on_screen(GtkWidget* window, const WindowConfig& config) {
        // Without a known work area the configured size is used as it is, and no check follows
        // when the window appears.
        auto work = primary_work_area();
        int width = int(config.width), height = int(config.height);
        if (!work) {
            gtk_window_set_default_size(GTK_WINDOW(window), width, height);
            return;
        }
        WindowFit fit = fit_to_work_area(width, height, *work);
        gtk_window_set_default_size(GTK_WINDOW(window), fit.width, fit.height);
        if (fit.moved_to) gtk_window_move(GTK_WINDOW(window), fit.moved_to->x, fit.moved_to->y);
        // The second check needs the real frame, so it waits for the first map; the handler
        // removes itself when it runs.
        g_signal_connect(window, "map-event", G_CALLBACK(&GtkBackend::on_first_map), nullptr);
    }

    // Falls back to the first monitor where none is named primary. An area without width or height
    // counts as unknown, so nothing is fitted to it.
    static std::optional<ScreenBox> primary_work_area() {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return std::nullopt;
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0)
            monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return std::nullopt;
        GdkRectangle work;
        gdk_monitor_get_workarea(monitor, &work);
        if (work.width <= 0 || work.height <= 0) return std::nullopt;
        return ScreenBox{work.x, work.y, work.width, work.height};
    }

    static gboolean on_first_map(GtkWidget* window, GdkEvent*, gpointer) {
        // Disconnected at once, so a window the user has since resized is not corrected again when
        // it is hidden and shown. The function and the null data must match those given when
        // connecting.
        g_signal_handlers_disconnect_by_func(window, gpointer(&GtkBackend::on_first_map), nullptr);
        GdkWindow* gdk = gtk_widget_get_window(window);
        auto work = primary_work_area();
        if (!gdk || !work) return FALSE;
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(window), &width, &height);
        // The frame's share is the difference between outer and inner size: a frame of 1210 by 840
        // around a window of 1200 by 800 adds 10 and 40. A negative difference counts as zero.
        WindowFit fit = fit_to_work_area(width, height, *work, std::max(0, frame.width - width),
                                         std::max(0, frame.height - height),
                                         ScreenBox{frame.x, frame.y, frame.width, frame.height});
        if (fit.width != width || fit.height != height)
            gtk_window_resize(GTK_WINDOW(window), fit.width, fit.height);
        if (fit.moved_to) gtk_window_move(GTK_WINDOW(window), fit.moved_to->x, fit.moved_to->y);
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* win = static_cast<Window*>(data);
        GtkBackend* self = win->backend;
        // The record leaves the list before it is deleted, so queued focus work that still holds
        // its pointer does not find it and stops. The backend pointer is read beforehand because
        // the hook runs after the record is gone.
        std::erase(self->windows_, win);
        delete win;
        if (self->windows_.empty() && self->hooks_.last_window_closed) self->hooks_.last_window_closed();
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer data) {
        auto* self = static_cast<GtkBackend*>(data);
        // The session is told the program's name and version, which a test driver sees as those of
        // the browser.
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, self->context_->package_info.name.c_str());
        const auto& v = self->context_->package_info.version;
        webkit_application_info_set_version(info, guint64(v.major), guint64(v.minor),
                                            guint64(v.patch));
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        // A driver asking for a view gets the first window's existing one and no new window; with
        // no window open it gets null.
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                             auto* s = static_cast<GtkBackend*>(d);
                             return s->windows_.empty() ? nullptr
                                                        : WEBKIT_WEB_VIEW(s->windows_.front()->view);
                         }),
                         self);
    }

    // ---- menu ----

    struct ItemData {
        GtkBackend* backend;
        Window* window;
        std::string id;
        // A copy made when the item was built. refresh_menu_entry changes the widget and not this
        // copy, so only the id and the kind of action should be read from it.
        MenuEntry entry;
    };

    static void on_item_activate(GtkMenuItem*, gpointer data) {
        auto* d = static_cast<ItemData*>(data);
        if (d->backend->guard_) return; // our own state changes are not choices
        const MenuEntry& e = d->entry;
        if (e.kind == MenuKind::Predefined) {
            d->backend->run_predefined(*d->window, e);
            return;
        }
        if (d->backend->hooks_.menu_event) d->backend->hooks_.menu_event(d->id);
    }

    // Editing commands act on whatever has the focus in the page. Closing goes through
    // gtk_window_close, so it is a request like the one from the title bar.
    void run_predefined(Window& w, const MenuEntry& e) {
        auto* view = WEBKIT_WEB_VIEW(w.view);
        switch (e.predefined) {
        case PredefinedKind::Undo: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO); break;
        case PredefinedKind::Redo: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO); break;
        case PredefinedKind::Cut: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT); break;
        case PredefinedKind::Copy: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY); break;
        case PredefinedKind::Paste: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE); break;
        case PredefinedKind::SelectAll: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
        case PredefinedKind::Minimize: gtk_window_iconify(GTK_WINDOW(w.window)); break;
        case PredefinedKind::Maximize: gtk_window_maximize(GTK_WINDOW(w.window)); break;
        case PredefinedKind::CloseWindow: gtk_window_close(GTK_WINDOW(w.window)); break;
        case PredefinedKind::About: show_about(w, e); break;
        }
    }

    static void show_about(Window& w, const MenuEntry& e) {
        AboutText text = about_box_text(e.about.value_or(AboutMetadata{}));
        GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(w.window), GTK_DIALOG_MODAL,
                                                   GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                                   text.body.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), text.title.c_str());
        // Blocks here in a nested main loop until the user answers; events, timers and posted
        // tasks go on being handled meanwhile.
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
    }

    // Builds one entry and, for a submenu, its children by recursion. Each item except a separator
    // is recorded under its id, so ids should be unique: with a repeated id the item built last is
    // the one that gets refreshed. The new widget is floating, and the menu it is appended to
    // takes it over.
    GtkWidget* make_item(Window& w, const MenuEntryPtr& e) {
        GtkWidget* item = nullptr;
        switch (e->kind) {
        case MenuKind::Separator: return gtk_separator_menu_item_new();
        case MenuKind::Submenu: {
            item = gtk_menu_item_new_with_label(e->label.c_str());
            GtkWidget* sub = gtk_menu_new();
            for (const auto& child : e->children)
                gtk_menu_shell_append(GTK_MENU_SHELL(sub), make_item(w, child));
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
            gtk_widget_set_sensitive(item, e->enabled);
            w.items[e->id] = item;
            return item;
        }
        case MenuKind::Check:
            item = gtk_check_menu_item_new_with_label(e->label.c_str());
            // Set before the activate handler is connected, so the initial state is not taken for
            // a choice.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e->checked);
            show_accelerator(item, e->accelerator);
            break;
        case MenuKind::Command:
            item = gtk_menu_item_new_with_label(e->label.c_str());
            show_accelerator(item, e->accelerator);
            break;
        case MenuKind::Predefined: {
            Predef look = predefined_look(e->predefined);
            item = gtk_menu_item_new_with_mnemonic(look.label);
            if (look.accel) show_accelerator(item, std::string(look.accel));
            break;
        }
        }
        gtk_widget_set_sensitive(item, e->enabled);
        // The data points to the window's record, whose address stays the same for the window's
        // life. It is deleted with the signal connection, thus when the item is destroyed.
        auto* d = new ItemData{this, &w, e->id, *e};
        g_signal_connect_data(item, "activate", G_CALLBACK(&GtkBackend::on_item_activate), d,
                              +[](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); },
                              G_CONNECT_AFTER);
        w.items[e->id] = item;
        return item;
    }

    // While the bar is open the window's focus widget stays the view (menus take a
    // grab, not the focus), and on closing GTK reports focus on the view's own unnamed
    // object: a screen reader is left there. Once the grab is gone the view takes the
    // focus again and the page's focused element is focused anew, so the reader
    // hears where the user was.
    static void on_menubar_closed(GtkMenuShell*, gpointer data) {
        return_focus_soon(static_cast<Window*>(data));
    }

    // The page's own file input opens the view's chooser, which holds the request
    // until it is answered or gone: then focus returns as after the shell's dialogs.
    static gboolean on_run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request,
                                        gpointer data) {
        auto* w = static_cast<Window*>(data);
        // Holds the label and not the record, because the window may close while the chooser is
        // open.
        struct Owner {
            GtkBackend* backend;
            std::string label;
        };
        // The callback runs when the request object is finally released, whether it was answered
        // or dropped, so no separate signal for each outcome is needed.
        g_object_weak_ref(
            G_OBJECT(request),
            +[](gpointer d, GObject*) {
                std::unique_ptr<Owner> owner(static_cast<Owner*>(d));
                if (Window* w = owner->backend->find_window(owner->label))
                    owner->backend->return_focus_after_dialog(w);
            },
            new Owner{w->backend, w->label});
        return FALSE; // the view's own chooser
    }

    // Once a dialog of the window is gone, a screen reader hears only the window
    // ("… frame") and not where the user was: the page's focused element is focused
    // anew, as after the menu bar. The window may take the focus back only later
    // (without a window manager, when the user gives it back): then it waits for that.
    template <typename Answer>
    std::function<void(Answer)> answer_then_return_focus(std::string_view label,
                                                         std::function<void(Answer)> done) {
        // The label is copied because the caller's view of it may not outlive the call. The window
        // is looked up only after done has run, since done may close it.
        return [this, owner = std::string(label), done = std::move(done)](Answer answer) {
            if (done)
                done(std::move(answer));
            if (Window* w = find_window(owner))
                return_focus_after_dialog(w);
        };
    }

    void return_focus_after_dialog(Window* w) {
        struct Return {
            GtkBackend* backend;
            Window* window;
        };
        // Runs at idle priority, after more urgent events, so the dialog can finish closing before
        // the window's state is read.
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            +[](gpointer p) -> gboolean {
                auto* r = static_cast<Return*>(p);
                auto& open = r->backend->windows_;
                // The window may have closed while this waited. The stored pointer is only
                // compared with the open ones and is not followed until it is found.
                if (std::ranges::find(open, r->window) == open.end())
                    return G_SOURCE_REMOVE;
                GtkWindow* gw = GTK_WINDOW(r->window->window);
                if (gtk_window_is_active(gw)) {
                    r->backend->return_focus(*r->window);
                    return G_SOURCE_REMOVE;
                }
                // Connected to the window itself: gone with it.
                g_signal_connect_data(
                    gw, "notify::is-active", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer d) {
                        // The property also changes when the window loses activity; that is passed
                        // over and the wait goes on.
                        if (!gtk_window_is_active(GTK_WINDOW(o)))
                            return;
                        auto* back = static_cast<Return*>(d);
                        // Read before the disconnect below, after which the data it comes from may
                        // be freed.
                        Window* window = back->window;
                        // Frees `back` once the emission is over.
                        g_signal_handlers_disconnect_by_data(o, d);
                        return_focus_soon(window);
                    }),
                    new Return{*r}, +[](gpointer d, GClosure*) { delete static_cast<Return*>(d); },
                    GConnectFlags(0));
                return G_SOURCE_REMOVE;
            },
            new Return{this, w}, +[](gpointer p) { delete static_cast<Return*>(p); });
    }

    // Puts the work off until the loop is idle, so that a closing menu has let go of its grab. The
    // window is checked against the open ones first, as in return_focus_after_dialog.
    static void return_focus_soon(Window* w) {
        struct Return {
            GtkBackend* backend;
            Window* window;
        };
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            +[](gpointer p) -> gboolean {
                auto* r = static_cast<Return*>(p);
                if (std::ranges::find(r->backend->windows_, r->window) != r->backend->windows_.end())
                    r->backend->return_focus(*r->window);
                return G_SOURCE_REMOVE;
            },
            new Return{w->backend, w}, +[](gpointer p) { delete static_cast<Return*>(p); });
    }

    void return_focus(Window& w) {
        GtkWindow* gw = GTK_WINDOW(w.window);
        // A dialog or another window took the focus meanwhile: it stays there.
        if (!gtk_window_is_active(gw)) return;
        // Grabs only if the window's focus is elsewhere, for instance on a menu item.
        if (gtk_window_get_focus(gw) != w.view) gtk_widget_grab_focus(w.view);
        // Blurring and focusing the same element makes the page report its focus again. With only
        // the body or the root focused there is nothing to announce, and preventScroll keeps the
        // page where it was.
        static constexpr char refocus[] =
            "(function(){var a=document.activeElement;"
            "if(!a||a===document.body||a===document.documentElement)return;"
            "a.blur();a.focus({preventScroll:true});})();";
        webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(w.view), refocus, -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    // Replaces the window's menu bar with one built from menu_, which must be set. The guard stays
    // on throughout, so activations caused by tearing down or building items are not reported as
    // choices.
    void attach_menu(Window& w) {
        guard_ = true;
        if (w.menubar) gtk_widget_destroy(w.menubar);
        // The old widgets died with the bar, so their pointers must go before make_item records
        // the new ones.
        w.items.clear();
        w.menubar = gtk_menu_bar_new();
        for (const auto& top : menu_->items)
            gtk_menu_shell_append(GTK_MENU_SHELL(w.menubar), make_item(w, top));
        gtk_box_pack_start(GTK_BOX(w.box), w.menubar, FALSE, FALSE, 0);
        g_signal_connect(w.menubar, "deactivate", G_CALLBACK(&GtkBackend::on_menubar_closed), &w);
        // Shows the bar and its items only; a window that is hidden stays hidden.
        gtk_widget_show_all(w.menubar);
        guard_ = false;
    }

    UrlOpener open_in_browser_;
    // Borrowed from the caller of init and not freed here.
    const Context* context_ = nullptr;
    BackendHooks hooks_;
    std::thread::id main_thread_;
    WebKitWebContext* web_context_ = nullptr;
    std::vector<std::string> init_scripts_;
    // Open windows in the order they were made; automation takes the first. The records are freed
    // by on_destroy.
    std::vector<Window*> windows_;
    std::shared_ptr<Menu> menu_;
    std::string token_;
    // The finished Content-Security-Policy header, sent by on_scheme with each asset; empty means
    // no header.
    std::string policy_;
    std::string downloads_;
    bool automation_ = false;
    bool running_ = false;
    // Once set it is not cleared, so a later run returns without entering the loop.
    bool quit_requested_ = false;
    // True while the program itself changes menu items. It needs no lock, since menus are touched
    // on the GTK thread.
    bool guard_ = false;
    static constexpr std::size_t kNoticesKept = 32;
    std::deque<GtkWidget*> notices_; // the screen reader's notification labels, newest last
};

// Only stores the opener: GTK is not started until init is called on the result.
std::unique_ptr<Backend> make_gtk_backend(UrlOpener open_in_browser) {
    return std::make_unique<GtkBackend>(std::move(open_in_browser));
}

} // namespace velun
