#include "gtk_backend.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

namespace velun {

namespace {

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

struct KeySpec {
    guint key = 0;
    GdkModifierType mods = GdkModifierType(0);
};

KeySpec key_for(const std::optional<std::string>& text) {
    KeySpec spec;
    if (!text) return spec;
    auto acc = parse_accelerator(*text);
    if (!acc) return spec;
    static const std::map<std::string, std::string> names = {
        {"Enter", "Return"}, {"/", "slash"},   {",", "comma"},     {".", "period"},
        {"Tab", "Tab"},      {"Space", "space"}, {"Esc", "Escape"}, {"Escape", "Escape"},
        {"Delete", "Delete"}, {"Backspace", "BackSpace"}, {"=", "equal"}, {"-", "minus"}};
    auto it = names.find(acc->key);
    std::string name = it != names.end() ? it->second : acc->key;
    guint keyval = gdk_keyval_from_name(name.c_str());
    if (keyval == GDK_KEY_VoidSymbol) return spec;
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
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
    if (!GTK_IS_ACCEL_LABEL(child)) return;
    KeySpec spec = key_for(text);
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), spec.key, spec.mods);
}

struct Predef {
    const char* label;
    const char* accel;
};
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

class GtkBackend : public Backend {
  public:
    ~GtkBackend() override = default;

    std::expected<void, std::string> init(const Context& context, const AppPaths& paths,
                                          BackendHooks hooks) override {
        context_ = &context;
        hooks_ = std::move(hooks);
        main_thread_ = std::this_thread::get_id();
        if (!gtk_init_check(nullptr, nullptr))
            return std::unexpected(std::string(
                "cannot open a display: no graphical session is reachable (is DISPLAY or "
                "WAYLAND_DISPLAY set?)"));
        token_ = random_token();

        auto data = paths.data_dir();
        WebKitWebsiteDataManager* manager = nullptr;
        if (data) {
            auto base = (*data / "webview").string();
            auto cache = (*data / "webview-cache").string();
            manager = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                      "base-cache-directory", cache.c_str(),
                                                      nullptr);
        } else {
            manager = webkit_website_data_manager_new_ephemeral();
        }
        web_context_ = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);

        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme);
        webkit_web_context_register_uri_scheme(web_context_, app_scheme, &GtkBackend::on_scheme,
                                               this, nullptr);

        automation_ = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
        if (automation_) {
            webkit_web_context_set_automation_allowed(web_context_, TRUE);
            g_signal_connect(web_context_, "automation-started",
                             G_CALLBACK(&GtkBackend::on_automation_started), this);
        }
        return {};
    }

    void add_init_script(std::string source) override { init_scripts_.push_back(std::move(source)); }

    std::expected<void, std::string> create_window(const WindowConfig& config) override {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), int(config.width), int(config.height));
        gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
        gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
        gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
        gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
        gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focus);
        if (config.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        if (const Icon& icon = context_->default_window_icon; icon.rgba && icon.width && icon.height) {
            GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8,
                                                         int(icon.width), int(icon.height),
                                                         int(icon.width * 4), nullptr, nullptr);
            gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
            g_object_unref(pixbuf);
        }

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        std::string bridge = bridge_script(token_);
        add_script(content, bridge);
        for (const auto& s : init_scripts_) add_script(content, s);

        GtkWidget* view =
            GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                    "user-content-manager", content, "is-controlled-by-automation",
                                    automation_ ? TRUE : FALSE, nullptr));
        g_object_unref(content);

        auto* win = new Window{config.label, window, view, nullptr, nullptr, this, {}};
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "velun",
                                                                               nullptr);
        g_signal_connect(content, "script-message-with-reply-received::velun",
                         G_CALLBACK(&GtkBackend::on_script_message), win);
        g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer w) {
                             gtk_widget_destroy(static_cast<Window*>(w)->window);
                         }),
                         win);

        WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        win->box = box;
        gtk_container_add(GTK_CONTAINER(window), box);
        gtk_box_pack_end(GTK_BOX(box), view, TRUE, TRUE, 0);
        windows_.push_back(win);
        if (menu_) attach_menu(*win);

        g_signal_connect(window, "destroy", G_CALLBACK(&GtkBackend::on_destroy), win);
        std::string url = std::string(app_origin) + "/" + config.url;
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
        if (config.visible) gtk_widget_show_all(window);
        if (config.maximized) gtk_window_maximize(GTK_WINDOW(window));
        if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
        gtk_widget_grab_focus(view);
        return {};
    }

    bool has_window(std::string_view label) const override {
        for (auto* w : windows_)
            if (w->label == label) return true;
        return false;
    }

    std::expected<void, std::string> eval(std::string_view label, std::string script) override {
        for (auto* w : windows_) {
            if (!label.empty() && w->label != label) continue;
            webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(w->view), script.c_str(),
                                                gssize(script.size()), nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
        }
        return {};
    }

    std::expected<void, std::string> set_menu(std::shared_ptr<Menu> menu) override {
        menu_ = std::move(menu);
        for (auto* w : windows_) attach_menu(*w);
        return {};
    }

    std::expected<void, std::string> refresh_menu_entry(const MenuEntry& entry) override {
        bool found = false;
        for (auto* w : windows_) {
            auto it = w->items.find(entry.id);
            if (it == w->items.end()) continue;
            found = true;
            GtkWidget* item = it->second;
            guard_ = true;
            gtk_widget_set_sensitive(item, entry.enabled);
            if (GTK_IS_CHECK_MENU_ITEM(item))
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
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
        if (!quit_requested_) gtk_main();
        running_ = false;
    }

    void quit() override {
        if (!on_main_thread()) {
            post([this] { quit(); });
            return;
        }
        quit_requested_ = true;
        if (running_ && gtk_main_level() > 0) gtk_main_quit();
    }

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

  private:
    struct Window {
        std::string label;
        GtkWidget* window;
        GtkWidget* view;
        GtkWidget* box;
        GtkWidget* menubar;
        GtkBackend* backend;
        std::map<std::string, GtkWidget*> items;
    };

    static void add_script(WebKitUserContentManager* content, const std::string& source) {
        WebKitUserScript* script = webkit_user_script_new(
            source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    static bool own_page(WebKitWebView* view) {
        const char* uri = webkit_web_view_get_uri(view);
        std::string_view u = uri ? uri : "";
        std::string prefix = std::string(app_origin) + "/";
        return u.starts_with(prefix);
    }

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) {
        auto* win = static_cast<Window*>(data);
        GtkBackend* self = win->backend;
        char* json_text = jsc_value_to_json(value, 0);
        nlohmann::json message = nlohmann::json::parse(json_text ? json_text : "null", nullptr, false);
        g_free(json_text);
        if (!own_page(WEBKIT_WEB_VIEW(win->view)) || !message.is_object() ||
            message.value("token", std::string()) != self->token_ ||
            !message.contains("cmd") || !message["cmd"].is_string()) {
            webkit_script_message_reply_return_error_message(reply, "call refused: not from the app's own page");
            return TRUE;
        }
        Invocation call;
        call.name = message["cmd"].get<std::string>();
        call.args = message.contains("args") ? message["args"] : nlohmann::json::object();
        call.context.window_label = win->label;
        const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(win->view));
        call.context.origin = uri ? uri : "";

        webkit_script_message_reply_ref(reply);
        JSCContext* js = jsc_value_get_context(value);
        g_object_ref(js);
        call.responder = Responder([self, reply, js](Answer answer) {
            auto finish = [reply, js, answer = std::move(answer)] {
                if (answer) {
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
            if (self->on_main_thread())
                finish();
            else
                self->post(std::move(finish));
        });
        self->hooks_.invoke(std::move(call));
        return TRUE;
    }

    static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkBackend*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        std::string_view u = uri ? uri : "";
        std::string prefix = std::string(app_origin) + "/";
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
        std::string type = mime_type_for(asset->key);
        auto size = gint64(asset->bytes.size());
        auto* heap = new std::vector<std::uint8_t>(std::move(asset->bytes));
        GBytes* bytes = g_bytes_new_with_free_func(
            heap->data(), heap->size(), +[](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
            heap);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        std::string content_type = type.starts_with("text/") || type == "application/json"
                                       ? type + "; charset=utf-8"
                                       : type;
        webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", content_type.c_str());
        soup_message_headers_append(headers, "Cache-Control", "no-cache");
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* win = static_cast<Window*>(data);
        GtkBackend* self = win->backend;
        std::erase(self->windows_, win);
        delete win;
        if (self->windows_.empty() && self->hooks_.last_window_closed) self->hooks_.last_window_closed();
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer data) {
        auto* self = static_cast<GtkBackend*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, self->context_->package_info.name.c_str());
        const auto& v = self->context_->package_info.version;
        webkit_application_info_set_version(info, guint64(v.major), guint64(v.minor),
                                            guint64(v.patch));
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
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
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
    }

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
        auto* d = new ItemData{this, &w, e->id, *e};
        g_signal_connect_data(item, "activate", G_CALLBACK(&GtkBackend::on_item_activate), d,
                              +[](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); },
                              G_CONNECT_AFTER);
        w.items[e->id] = item;
        return item;
    }

    void attach_menu(Window& w) {
        guard_ = true;
        if (w.menubar) gtk_widget_destroy(w.menubar);
        w.items.clear();
        w.menubar = gtk_menu_bar_new();
        for (const auto& top : menu_->items)
            gtk_menu_shell_append(GTK_MENU_SHELL(w.menubar), make_item(w, top));
        gtk_box_pack_start(GTK_BOX(w.box), w.menubar, FALSE, FALSE, 0);
        gtk_widget_show_all(w.menubar);
        guard_ = false;
    }

    const Context* context_ = nullptr;
    BackendHooks hooks_;
    std::thread::id main_thread_;
    WebKitWebContext* web_context_ = nullptr;
    std::vector<std::string> init_scripts_;
    std::vector<Window*> windows_;
    std::shared_ptr<Menu> menu_;
    std::string token_;
    bool automation_ = false;
    bool running_ = false;
    bool quit_requested_ = false;
    bool guard_ = false;
};

std::unique_ptr<Backend> make_gtk_backend() { return std::make_unique<GtkBackend>(); }

} // namespace velun
