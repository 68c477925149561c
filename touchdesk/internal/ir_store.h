// The face of the IR code store: the learned-code tables with their files.
// The tables stay in ir_store.cpp; a slot changes only when it loads from its
// file or together with a successful save of that file.
#pragma once

#include "ir_code.h"

// Removes the temporary files of saves cut off in an earlier run, then loads
// every code file into its table slot (a slot whose file does not load loses
// its learned flag but keeps its bytes).
void ir_store_init();
// Reads key index's code file (receive file when recv is non-zero): 1 and the
// code when it is a regular file (links followed) with three hex fields, else 0.
int ir_load_cmd(int index, IrCode *code, int recv);
// Replaces key index's code file (the final target, when it is a link)
// atomically and durably, with the old file's permission bits, and once it is
// in place the table slot. Returns 0, or -1 with the reason's text in error
// (when non-null) and the old file and slot untouched. Allocates nothing.
int ir_save_cmd(int index, const IrCode &code, int recv, const char **error);

// Index of the first learned receive slot holding code, or -1.
int ir_recv_match(const IrCode &code);
// 1 when key index's slot (in the receive table when recv is non-zero) holds
// a learned code, else 0 (also for an index that is no key).
int ir_slot_learned(int index, int recv);
// The bytes in that slot, learned or not; 00 00 00 for an index that is no key.
IrCode ir_slot_code(int index, int recv);

// The code file of key index: "ir_recv_N.txt" when recv is non-zero, else "ir_send_N.txt".
void code_file_name(char (&name)[32], int index, int recv);
