/* Shared between the interposer and the board model: the names of the touch
 * queue's two readers. */
#ifndef BOARDSIM_INTERPOSER_H
#define BOARDSIM_INTERPOSER_H

#ifdef __cplusplus
extern "C" {
#endif

/* The two product functions that read the touch queue, which a held batch
 * can be handed to: their names, as the board model writes them in a held
 * batch, and as the C++ compiler mangles them (a prefix also takes in the
 * clones it may split off: ".part.0", ".cold"). The one place the
 * simulator depends on the product's names: renaming a reader there must
 * change it here, and a program without one is told so when a batch is held
 * for it. */
#define BOARDSIM_READERS 2
static const char *const boardsim_reader_names[BOARDSIM_READERS] = {"ts_read", "get_touch_dir"};
static const char *const boardsim_reader_symbols[BOARDSIM_READERS] = {"_Z7ts_read", "_Z13get_touch_dir"};

#ifdef __cplusplus
}
#endif

#endif
