/* The tray-icon module of `cvg tray`: Ayatana AppIndicator (GTK 3) for the
 * icon and its menu, cairo for the image. Loaded by `cvg` with dlopen; see
 * tray_module.h for the interface. Everything here runs on the thread that
 * calls cvg_tray_run, except cvg_tray_stop. */
#include "tray/tray_module.h"

#include <cairo.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT int cvg_tray_abi(void) { return CVG_TRAY_ABI_VERSION; }

static void set_colour(cairo_t* cr, cvg_tray_rgb c) {
  cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
}

/* The image on a cairo surface of its own; NULL when it cannot be drawn. */
static cairo_surface_t* draw_surface(const cvg_tray_image* im) {
  if (im->width <= 0 || im->height <= 0) return NULL;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, im->width, im->height);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return NULL;
  }
  cairo_t* cr = cairo_create(s);
  set_colour(cr, im->background);
  cairo_paint(cr);

  /* The outline: a stroke centred half its width inside the outer edge, with
   * antialiasing off so that exactly frame_width pixels are coloured. */
  if (im->frame_width > 0) {
    double w = im->frame_width;
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_line_width(cr, w);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_rectangle(cr, im->frame_x0 + w / 2, im->frame_y0 + w / 2, im->frame_x1 - im->frame_x0 + 1 - w,
                    im->frame_y1 - im->frame_y0 + 1 - w);
    set_colour(cr, im->frame_colour);
    cairo_stroke(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  }

  /* The text, its top at text_y: cairo places text on its baseline. */
  if (im->text && *im->text) {
    cairo_select_font_face(cr, "", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    if (im->text_size > 0) cairo_set_font_size(cr, im->text_size);
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    cairo_move_to(cr, im->text_x, im->text_y + fe.ascent);
    set_colour(cr, im->text_colour);
    cairo_show_text(cr, im->text);
  }
  cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  if (status != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return NULL;
  }
  return s;
}

EXPORT int cvg_tray_draw(const cvg_tray_image* im, unsigned char* rgb) {
  cairo_surface_t* s = draw_surface(im);
  if (!s) return -1;
  const unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < im->height; ++y) {
    const guint32* row = (const guint32*)(data + (size_t)y * stride);
    for (int x = 0; x < im->width; ++x) {
      guint32 px = row[x]; /* 0x00RRGGBB in native byte order */
      unsigned char* out = rgb + ((size_t)y * im->width + x) * 3;
      out[0] = (px >> 16) & 0xff;
      out[1] = (px >> 8) & 0xff;
      out[2] = px & 0xff;
    }
  }
  cairo_surface_destroy(s);
  return 0;
}

/* Quitting: a flag for a stop that comes before the loop runs, and an idle
 * callback that ends the loop on its own thread. */
static volatile gint stop_requested = 0;

static gboolean quit_loop(gpointer data) {
  (void)data;
  if (gtk_main_level() > 0) gtk_main_quit();
  return G_SOURCE_REMOVE;
}

EXPORT void cvg_tray_stop(void) {
  g_atomic_int_set(&stop_requested, 1);
  g_idle_add(quit_loop, NULL);
}

static void on_item(GtkMenuItem* item, gpointer data) {
  (void)item;
  const cvg_tray_item* it = data;
  if (it->activate) it->activate(it->data);
}

/* SIGINT / SIGTERM: the same as choosing the quit item. */
static gboolean on_signal(gpointer data) {
  gtk_menu_item_activate(GTK_MENU_ITEM(data));
  return G_SOURCE_CONTINUE;
}

/* Writes the image as "<dir>/<name>.png"; the path, or NULL. */
static gchar* write_icon_file(const cvg_tray_icon* icon, const gchar* dir) {
  cairo_surface_t* s = draw_surface(&icon->image);
  if (!s) return NULL;
  gchar* file = g_strconcat(icon->name, ".png", NULL);
  gchar* path = g_build_filename(dir, file, NULL);
  g_free(file);
  cairo_status_t st = cairo_surface_write_to_png(s, path);
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS) {
    g_free(path);
    return NULL;
  }
  return path;
}

EXPORT int cvg_tray_run(const cvg_tray_icon* icon, char* error, size_t error_size) {
  if (!gtk_init_check(NULL, NULL)) {
    const char* display = g_getenv("DISPLAY");
    snprintf(error, error_size, "không mở được màn hình (DISPLAY=%s)", display ? display : "");
    return -1;
  }
  const gchar* dir = icon->icon_dir;
  gchar* png = dir ? write_icon_file(icon, dir) : NULL;
  if (!png) {
    snprintf(error, error_size, "không vẽ được biểu tượng");
    return -1;
  }

  AppIndicator* indicator = app_indicator_new(icon->name, icon->name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_theme_path(indicator, dir);
  app_indicator_set_icon_full(indicator, icon->name, icon->title);
  app_indicator_set_title(indicator, icon->title);

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* quit_widget = NULL;
  guint signal_sources[2] = {0, 0};
  for (int i = 0; i < icon->item_count; ++i) {
    GtkWidget* mi = gtk_menu_item_new_with_label(icon->items[i].label);
    g_signal_connect(mi, "activate", G_CALLBACK(on_item), (gpointer)&icon->items[i]);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    if (icon->items[i].is_default) app_indicator_set_secondary_activate_target(indicator, mi);
    if (i == icon->quit_item) quit_widget = mi;
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  if (quit_widget) {
    signal_sources[0] = g_unix_signal_add(SIGINT, on_signal, quit_widget);
    signal_sources[1] = g_unix_signal_add(SIGTERM, on_signal, quit_widget);
  }
  /* Handled from here on: one that came earlier is taken now. */
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &ending, NULL);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

  if (!g_atomic_int_get(&stop_requested)) gtk_main();

  for (int i = 0; i < 2; ++i)
    if (signal_sources[i]) g_source_remove(signal_sources[i]);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(indicator);
  /* Let the tray see the icon go before returning. */
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  g_unlink(png);
  g_free(png);
  return 0;
}
