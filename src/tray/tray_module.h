/* The C interface between `cvg tray` and its tray-icon module, a shared object
 * built against the desktop's tray-icon and image libraries and loaded on
 * demand, so that `cvg` itself runs without them. */
#ifndef CVG_TRAY_MODULE_H
#define CVG_TRAY_MODULE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever the structures or functions below change. */
#define CVG_TRAY_ABI_VERSION 2

typedef struct cvg_tray_rgb {
  unsigned char r, g, b;
} cvg_tray_rgb;

/* An RGB image: a background, a rectangle outline whose outer edge runs from
 * (frame_x0, frame_y0) to (frame_x1, frame_y1) inclusive and which is
 * frame_width pixels wide inwards, and a text whose top-left corner is at
 * (text_x, text_y) in the library's default font at text_size pixels. */
typedef struct cvg_tray_image {
  int width, height;
  cvg_tray_rgb background;
  int frame_x0, frame_y0, frame_x1, frame_y1, frame_width;
  cvg_tray_rgb frame_colour;
  const char* text;
  int text_x, text_y;
  double text_size;
  cvg_tray_rgb text_colour;
} cvg_tray_image;

/* One menu item. `activate` runs on the thread inside cvg_tray_run. */
typedef struct cvg_tray_item {
  const char* label;
  int is_default; /* the item a plain click on the icon triggers, where the desktop supports that */
  void (*activate)(void* data);
  void* data;
} cvg_tray_item;

typedef struct cvg_tray_icon {
  const char* name;
  const char* title; /* tool tip */
  cvg_tray_image image;
  const cvg_tray_item* items;
  int item_count;
  int quit_item; /* the item SIGINT and SIGTERM activate; -1 for none */
  /* An existing private folder the module writes the image file into (the
   * icon library finds images by name in a folder). The caller made it and
   * removes it, also when the process ends otherwise (a re-exec). */
  const char* icon_dir;
} cvg_tray_icon;

/* The module's CVG_TRAY_ABI_VERSION. */
typedef int (*cvg_tray_abi_fn)(void);
/* Draws the image into `rgb` (width * height * 3 bytes, rows top to bottom).
 * Returns 0, or -1 when the image cannot be drawn. */
typedef int (*cvg_tray_draw_fn)(const cvg_tray_image* image, unsigned char* rgb);
/* Shows the icon and runs the desktop's event loop on the calling thread
 * until cvg_tray_stop; the icon is gone when it returns 0. Returns -1 with a
 * message in `error` when the icon cannot be shown (no display). Once it
 * handles SIGINT and SIGTERM it unblocks them for the calling thread, which
 * may have blocked them until then. */
typedef int (*cvg_tray_run_fn)(const cvg_tray_icon* icon, char* error, size_t error_size);
/* Ends cvg_tray_run; callable from any thread, also before the loop started. */
typedef void (*cvg_tray_stop_fn)(void);

#define CVG_TRAY_SYMBOL_ABI "cvg_tray_abi"
#define CVG_TRAY_SYMBOL_DRAW "cvg_tray_draw"
#define CVG_TRAY_SYMBOL_RUN "cvg_tray_run"
#define CVG_TRAY_SYMBOL_STOP "cvg_tray_stop"

#ifdef __cplusplus
}
#endif

#endif
