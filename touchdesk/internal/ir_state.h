// State and helpers of the infrared application shared by its parts: the
// serial link (ir_link.cpp), the code store (ir_store.cpp), the screens
// (ir_screens.cpp) and the start-up that joins them (ir_app.cpp).
#pragma once

#include <array>

#include "ir_app.h"

// Learned codes, indexed by RemoteKey; a code counts only while its flag is 1.
extern IrCode g_send_cmds[IR_KEY_COUNT];
extern int g_send_learned[IR_KEY_COUNT];
extern IrCode g_recv_cmds[IR_KEY_COUNT];
extern int g_recv_learned[IR_KEY_COUNT];

// The serial port (-1 when it did not open) and the code being assembled.
extern int ir_fd;
extern unsigned char ir_buf[3];
extern int ir_buf_idx;

// Opens /dev/ttySAC1 non-blocking with the link's line settings; returns the
// descriptor, or -1 with errno set and nothing printed.
int ir_port_open();
// One framing step on fd into ir_buf: reads what the code still lacks, logs
// the piece, and returns 1 with the code once its third byte is in (ir_buf_idx
// back at 0). A partial code is dropped first, with a line, when a read found
// the line still empty more than 250 ms after its last byte. Read errors other
// than EAGAIN are logged when report_errors.
int ir_read_code(int fd, IrCode *code, bool report_errors);
// The framing step on ir_fd, errors logged.
int ir_poll_3bytes(IrCode *code);
// The code file of key index: "ir_recv_N.txt" when recv is non-zero, else "ir_send_N.txt".
void code_file_name(char (&name)[32], int index, int recv);
// Index of the first learned receive slot holding code, or -1.
int ir_recv_match(const IrCode &code);
// Reads key index's code file (receive file when recv is non-zero): 1 and the
// code when it is a regular file (links followed) with three hex fields, else 0.
int ir_load_cmd(int index, IrCode *code, int recv);
// Replaces key index's code file (the final target, when it is a link)
// atomically and durably, with the old file's permission bits, and once it is
// in place the table slot. Returns 0, or -1 with the reason's text in error
// (when non-null) and the old file and slot untouched. Allocates nothing.
int ir_save_cmd(int index, const IrCode &code, int recv, const char **error);
// Removes the temporary files of saves cut off in an earlier run, then loads
// every code file into its table slot (a slot whose file does not load is
// left unlearned).
void ir_store_init();
// The five-byte command that makes the module transmit code.
std::array<unsigned char, 5> ir_tx_frame(const IrCode &code);
// Loads the pictures and makes the buttons of the screens.
void ir_screens_init();
