// The screens of the infrared application: menu, Send, Receive and Learn.
#include "ir_state.h"

void ir_screens_init() {}

void ir_app_run() {}
