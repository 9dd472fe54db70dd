// The GTK window with its WebKitGTK view; see window.h. Framework commands reach the window from
// worker threads and are marshalled onto the main thread; a closed window makes them fail instead of wait.
#include "host/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <utility>
#include <pthread.h>
#include <signal.h>

namespace orx::host {

bool navigation_allowed(const std::string& origin, const std::string& uri) {
  return uri == origin || uri.rfind(origin + "/", 0) == 0 || uri.rfind(origin + "?", 0) == 0;
}

namespace {

// The window's default icon: 32 x 32 RGBA, drawn once (a ring on a dark disc).
const std::array<guint8, 32 * 32 * 4>& window_icon_pixels() {
  static const auto pixels = [] {
    std::array<guint8, 32 * 32 * 4> p{};
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        double dx = x - 15.5, dy = y - 15.5, r = std::sqrt(dx * dx + dy * dy);
        guint8* px = &p[(y * 32 + x) * 4];
        if (r <= 15.5) {
          bool ring = r > 9.0 && r < 12.5;
          px[0] = ring ? 0x4c : 0x1f;
          px[1] = ring ? 0xc2 : 0x29;
          px[2] = ring ? 0xb8 : 0x33;
          px[3] = 0xff;
        }
      }
    }
    return p;
  }();
  return pixels;
}

struct Shared;

class GtkWindowControls : public WindowControls {
 public:
  explicit GtkWindowControls(Shared* shared) : shared_(shared) {}
  void start_dragging() override;
  void minimize() override;
  void toggle_maximize() override;
  bool is_maximized() override;
  void close() override;
  Json open_dialog(const Json& options) override;
  Json save_dialog(const Json& options) override;

  void window_closed() { alive_ = false; }

 private:
  template <class F>
  auto on_main(F&& fn) -> decltype(fn());
  Shared* shared_;
  std::atomic<bool> alive_{true};
};

struct Shared {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string origin;
  std::optional<std::string> screenshot;
  bool screenshot_taken = false;
  // End-to-end runs of the window (see run_test_stage); unset in normal use.
  std::optional<std::string> test_dir;
  int test_stage = 0;
  std::string test_result;
  // The last button press on the page, for moving the undecorated window from the front end.
  guint press_button = 1;
  gint press_x = 0, press_y = 0;
  guint32 press_time = GDK_CURRENT_TIME;
  // Since when the page has been up (its last load, or the reload asked for after its web process died), how
  // many times in a row its process died soon after, and the window's plain message shown in place of the
  // page once reloading has stopped helping.
  gint64 page_up_since = 0;
  std::size_t short_page_lives = 0;
  // Set while the page reloaded after its web process died has not yet loaded: once it has, the console says
  // whether it took back the camera's live view it was showing.
  bool reloaded_after_end = false;
  GtkWidget* stack = nullptr;
  GtkWidget* stopped_text = nullptr;
};

template <class F>
auto GtkWindowControls::on_main(F&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (!alive_) throw std::runtime_error("the window is closed");
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto result = task->get_future();
  auto* heap = new std::shared_ptr<std::packaged_task<R()>>(task);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (**static_cast<std::shared_ptr<std::packaged_task<R()>>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::shared_ptr<std::packaged_task<R()>>*>(data); });
  while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (!alive_) throw std::runtime_error("the window is closed");
  }
  return result.get();
}

void GtkWindowControls::start_dragging() {
  on_main([s = shared_] {
    gtk_window_begin_move_drag(GTK_WINDOW(s->window), static_cast<gint>(s->press_button), s->press_x, s->press_y,
                               s->press_time);
    return 0;
  });
}

void GtkWindowControls::minimize() {
  on_main([s = shared_] {
    gtk_window_iconify(GTK_WINDOW(s->window));
    return 0;
  });
}

void GtkWindowControls::toggle_maximize() {
  on_main([s = shared_] {
    if (gtk_window_is_maximized(GTK_WINDOW(s->window)))
      gtk_window_unmaximize(GTK_WINDOW(s->window));
    else
      gtk_window_maximize(GTK_WINDOW(s->window));
    return 0;
  });
}

bool GtkWindowControls::is_maximized() {
  return on_main([s = shared_] { return gtk_window_is_maximized(GTK_WINDOW(s->window)) != FALSE; });
}

void GtkWindowControls::close() {
  on_main([s = shared_] {
    gtk_window_close(GTK_WINDOW(s->window));
    return 0;
  });
}

std::string string_option(const Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_option(const Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

void add_filters(GtkFileChooser* chooser, const Json& options) {
  auto filters = options.find("filters");
  if (filters == options.end() || !filters->is_array()) return;
  for (const auto& f : *filters) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, string_option(f, "name").c_str());
    if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array())
      for (const auto& e : *ext)
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

Json GtkWindowControls::open_dialog(const Json& options) {
  return on_main([s = shared_, options] {
    bool directory = bool_option(options, "directory");
    bool multiple = bool_option(options, "multiple");
    auto title = string_option(options, "title");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.empty() ? (directory ? "Open Folder" : "Open File") : title.c_str(), GTK_WINDOW(s->window),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    auto default_path = string_option(options, "defaultPath");
    if (!default_path.empty()) {
      if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR))
        gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
      else
        gtk_file_chooser_set_filename(chooser, default_path.c_str());
    }
    add_filters(chooser, options);
    Json result = nullptr;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      Json paths = Json::array();
      for (GSList* it = files; it; it = it->next) {
        paths.push_back(static_cast<const char*>(it->data));
        g_free(it->data);
      }
      g_slist_free(files);
      if (multiple)
        result = paths;
      else if (!paths.empty())
        result = paths[0];
    }
    g_object_unref(dialog);
    return result;
  });
}

Json GtkWindowControls::save_dialog(const Json& options) {
  return on_main([s = shared_, options] {
    auto title = string_option(options, "title");
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.empty() ? "Save File" : title.c_str(), GTK_WINDOW(s->window),
                                    GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    auto default_path = string_option(options, "defaultPath");
    if (!default_path.empty()) {
      if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
      } else {
        gchar* dir = g_path_get_dirname(default_path.c_str());
        gchar* base = g_path_get_basename(default_path.c_str());
        if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
        gtk_file_chooser_set_current_name(chooser, base);
        g_free(dir);
        g_free(base);
      }
    }
    add_filters(chooser, options);
    Json result = nullptr;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      gchar* name = gtk_file_chooser_get_filename(chooser);
      if (name) result = name;
      g_free(name);
    }
    g_object_unref(dialog);
    return result;
  });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* s = static_cast<Shared*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !navigation_allowed(s->origin, uri)) {
      std::fprintf(stderr, "[window] navigation away from the program refused: %s\n", uri ? uri : "(none)");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* s = static_cast<Shared*>(data);
  s->press_button = event->button;
  s->press_x = static_cast<gint>(event->x_root);
  s->press_y = static_cast<gint>(event->y_root);
  s->press_time = event->time;
  return FALSE;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto* s = static_cast<Shared*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface) {
    auto status = cairo_surface_write_to_png(surface, s->screenshot->c_str());
    if (status == CAIRO_STATUS_SUCCESS)
      std::fprintf(stderr, "[window] screenshot saved to %s\n", s->screenshot->c_str());
    cairo_surface_destroy(surface);
  } else {
    std::fprintf(stderr, "[window] screenshot failed: %s\n", error ? error->message : "unknown error");
    if (error) g_error_free(error);
  }
  gtk_window_close(GTK_WINDOW(s->window));
}

// The window's own end-to-end check, switched on by ORX_WINDOW_TEST_DIR (a folder the test made): after
// each page load the async function body in <dir>/driver.js runs in the page with {stage, path}; what it
// answers (JSON text) is appended to <dir>/report.jsonl and the window is saved as <dir>/stage-<n>.png.
// An answer with a "navigate" path loads that page of the program next; one with "stay": true leaves the page
// as it is, and the next stage runs at its next load (a reload the test causes); any other answer, or a
// failure, closes the window. A person who does not set the variable never gets this path.
void finish_test_stage(Shared* s) {
  std::string next;
  bool stay = false;
  try {
    auto answer = Json::parse(s->test_result);
    if (answer.is_object() && answer.contains("navigate") && answer["navigate"].is_string())
      next = answer["navigate"].get<std::string>();
    stay = answer.is_object() && answer.value("stay", false) == true;
  } catch (const std::exception&) {}
  s->test_stage += 1;
  if (stay) return;
  if (!next.empty() && next.front() == '/') {
    webkit_web_view_load_uri(s->view, (s->origin + next).c_str());
    return;
  }
  gtk_window_close(GTK_WINDOW(s->window));
}

void on_test_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto* s = static_cast<Shared*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::string png = *s->test_dir + "/stage-" + std::to_string(s->test_stage) + ".png";
  if (surface) {
    cairo_surface_write_to_png(surface, png.c_str());
    cairo_surface_destroy(surface);
  } else {
    std::fprintf(stderr, "[window] test snapshot failed: %s\n", error ? error->message : "unknown error");
    if (error) g_error_free(error);
  }
  finish_test_stage(s);
}

void on_test_answer(GObject* source, GAsyncResult* result, gpointer data) {
  auto* s = static_cast<Shared*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) {
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    s->test_result = text ? text : "null";
    g_free(text);
    g_object_unref(value);
  } else {
    s->test_result = Json{{"stage", s->test_stage}, {"error", error ? error->message : "unknown error"}}.dump();
    if (error) g_error_free(error);
  }
  std::ofstream(*s->test_dir + "/report.jsonl", std::ios::app) << s->test_result << '\n';
  webkit_web_view_get_snapshot(s->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_test_snapshot, s);
}

void run_test_stage(Shared* s) {
  std::ifstream in(*s->test_dir + "/driver.js");
  std::stringstream body;
  body << in.rdbuf();
  if (!in || body.str().empty()) {
    std::fprintf(stderr, "[window] no test driver in %s\n", s->test_dir->c_str());
    gtk_window_close(GTK_WINDOW(s->window));
    return;
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "stage", g_variant_new_int32(s->test_stage));
  g_variant_builder_add(&args, "{sv}", "origin", g_variant_new_string(s->origin.c_str()));
  const std::string code = body.str();
  webkit_web_view_call_async_javascript_function(s->view, code.c_str(), static_cast<gssize>(code.size()),
                                                 g_variant_builder_end(&args), nullptr, "orx-window-test.js", nullptr,
                                                 on_test_answer, s);
}

// The page marks on its root element what it did about the live view it had before it was loaded again, and
// fires an event when it has decided; this waits for that (at most 30 s) and answers the mark.
constexpr const char* kTakeBackWatch = R"js(
const root = document.documentElement;
if (!root.dataset.liveView) {
  await new Promise((resolve) => {
    const timer = setTimeout(resolve, 30000);
    window.addEventListener('orx-live-view', () => { clearTimeout(timer); resolve(); }, { once: true });
  });
}
return JSON.stringify({ outcome: root.dataset.liveView ?? null, session: root.dataset.liveViewSession ?? null });
)js";

void on_take_back_answer(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    if (error) g_error_free(error);  // the page went away again; its end has a line of its own
    return;
  }
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  g_object_unref(value);
  Json answer;
  try {
    answer = Json::parse(text ? text : "null");
  } catch (const std::exception&) {}
  g_free(text);
  const auto field = [&](const char* key) {
    return answer.is_object() && answer.contains(key) && answer[key].is_string() ? answer[key].get<std::string>()
                                                                                 : std::string();
  };
  const std::string outcome = field("outcome");
  const std::string session = field("session");
  // Only the session's digits are echoed: the page's text never reaches the console whole.
  const bool digits =
      !session.empty() && session.size() <= 20 && session.find_first_not_of("0123456789") == std::string::npos;
  if (outcome == "resumed" && digits)
    std::fprintf(stderr, "[window] the reloaded page has taken its live view back (live session %s)\n",
                 session.c_str());
  else if (outcome == "none")
    std::fprintf(stderr, "[window] the reloaded page had no live view to take back\n");
  else
    std::fprintf(stderr, "[window] the reloaded page did not say whether it took its live view back\n");
}

void watch_take_back(Shared* s) {
  const std::string code = kTakeBackWatch;
  webkit_web_view_call_async_javascript_function(s->view, code.c_str(), static_cast<gssize>(code.size()), nullptr,
                                                 nullptr, "orx-window-take-back.js", nullptr, on_take_back_answer,
                                                 nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* s = static_cast<Shared*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::fprintf(stderr, "[window] loaded %s\n", webkit_web_view_get_uri(view));
  s->page_up_since = g_get_monotonic_time();
  if (std::exchange(s->reloaded_after_end, false)) watch_take_back(s);
  if (s->test_dir) {
    run_test_stage(s);
    return;
  }
  if (!s->screenshot || s->screenshot_taken) return;
  s->screenshot_taken = true;
  // Give the page's scripts a moment to render before the picture is taken.
  g_timeout_add(
      1000,
      [](gpointer d) -> gboolean {
        auto* sh = static_cast<Shared*>(d);
        webkit_web_view_get_snapshot(sh->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                     on_snapshot, sh);
        return G_SOURCE_REMOVE;
      },
      s);
}

// WebKitGTK runs the page in a web process of its own; when that process dies the view stays blank, so the
// page is loaded again. A page whose process dies soon after every load would be restarted without end:
// after this many such reloads in a row the window says what happened and waits for the person instead.
constexpr std::size_t kReloadsAfterShortLives = 3;
constexpr gint64 kShortPageLifeUs = 60 * G_USEC_PER_SEC;

const char* page_end_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was ended by the program";
  }
  return "ended";
}

void show_page(Shared* s) {
  gtk_stack_set_visible_child_name(GTK_STACK(s->stack), "page");
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* s = static_cast<Shared*>(data);
  const gint64 now = g_get_monotonic_time();
  s->short_page_lives = now - s->page_up_since < kShortPageLifeUs ? s->short_page_lives + 1 : 1;
  const char* why = page_end_reason(reason);
  if (s->short_page_lives <= kReloadsAfterShortLives) {
    std::fprintf(stderr, "[window] the page's web process %s; reloading the page\n", why);
    s->page_up_since = now;
    s->reloaded_after_end = true;
    webkit_web_view_reload(view);
    return;
  }
  std::fprintf(stderr,
               "[window] the page's web process %s, %zu times in a row within a minute of its page loading; the "
               "page is not reloaded again until Reload is pressed\n",
               why, s->short_page_lives);
  std::string text = std::string("The page stopped: its web process ") + why + ", " +
                     std::to_string(s->short_page_lives) +
                     " times in a row within a minute of loading. The program is still running.";
  gtk_label_set_text(GTK_LABEL(s->stopped_text), text.c_str());
  gtk_stack_set_visible_child_name(GTK_STACK(s->stack), "stopped");
}

// The message shown in place of a page that keeps losing its web process: drawn by GTK, so it needs no
// web process, with the two things the undecorated window still allows.
GtkWidget* stopped_page(Shared* s) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  s->stopped_text = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(s->stopped_text), TRUE);
  gtk_box_pack_start(GTK_BOX(box), s->stopped_text, FALSE, FALSE, 0);
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(buttons, GTK_ALIGN_CENTER);
  GtkWidget* reload = gtk_button_new_with_label("Reload");
  g_signal_connect(reload, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     auto* sh = static_cast<Shared*>(data);
                     sh->short_page_lives = 0;
                     sh->page_up_since = g_get_monotonic_time();
                     show_page(sh);
                     webkit_web_view_reload(sh->view);
                   }),
                   s);
  GtkWidget* close = gtk_button_new_with_label("Close");
  g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_window_close), s->window);
  gtk_box_pack_start(GTK_BOX(buttons), reload, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(buttons), close, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
  return box;
}

}  // namespace

bool run_window(const WindowRequest& request) {
  if (!gtk_init_check(nullptr, nullptr)) return false;

  Shared shared;
  shared.origin = request.origin;
  shared.screenshot = request.screenshot;
  if (const char* dir = std::getenv("ORX_WINDOW_TEST_DIR"); dir && *dir) shared.test_dir = dir;
  const auto& cfg = request.manifest.window;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  shared.window = window;
  gtk_widget_set_name(window, cfg.label.c_str());
  gtk_window_set_role(GTK_WINDOW(window), cfg.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), cfg.width, cfg.height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(GTK_WINDOW(window), cfg.decorated);
  gtk_window_set_resizable(GTK_WINDOW(window), cfg.resizable);
  if (cfg.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  const auto& pixels = window_icon_pixels();
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  g_object_unref(icon);

  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  shared.view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Files dropped on the page would navigate to them; the page never takes drops.
  gtk_drag_dest_unset(GTK_WIDGET(view));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shared);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), &shared);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shared);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shared);
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_window_close), window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  shared.stack = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(shared.stack), GTK_WIDGET(view), "page");
  gtk_stack_add_named(GTK_STACK(shared.stack), stopped_page(&shared), "stopped");
  gtk_container_add(GTK_CONTAINER(window), shared.stack);

  auto controls = std::make_shared<GtkWindowControls>(&shared);
  request.app->set_window(controls);
  auto quit_on_signal = [](gpointer w) -> gboolean {
    gtk_window_close(GTK_WINDOW(w));
    return G_SOURCE_CONTINUE;
  };
  guint sigint = g_unix_signal_add(SIGINT, quit_on_signal, window);
  guint sigterm = g_unix_signal_add(SIGTERM, quit_on_signal, window);
  guint sighup = g_unix_signal_add(SIGHUP, quit_on_signal, window);
  // The program blocked the stop signals before starting any thread; with the handlers in place this
  // thread takes them (a signal that came earlier is delivered now and closes the window).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);

  shared.page_up_since = g_get_monotonic_time();
  webkit_web_view_load_uri(view, request.url.c_str());
  gtk_widget_show_all(window);
  show_page(&shared);
  gtk_main();

  controls->window_closed();
  request.app->set_window(nullptr);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  g_source_remove(sigint);
  g_source_remove(sigterm);
  g_source_remove(sighup);
  return true;
}

}  // namespace orx::host