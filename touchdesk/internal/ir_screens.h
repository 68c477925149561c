// The face of the infrared application's screens: the menu and its three
// pages (Send, Receive, Learn). Their pictures and buttons stay in
// ir_screens.cpp; the application's run in ir_app.cpp leads through them.
#pragma once

// The last touch sample of one run of the application, which its pages share.
struct IrTouch {
    int x = 0, y = 0, pressed = 0;
    // Reads the next sample into the record: false when none was waiting.
    bool read();
};

enum MenuItem { MENU_SEND = 0, MENU_RECV = 1, MENU_LEARN = 2, MENU_BACK = 3, MENU_NONE = 4 };

// Loads the pictures and makes the buttons of the screens.
void ir_screens_init();
// Draws the menu page and logs its buttons.
void show_menu();
// The menu button at (x, y), tested in menu order; MENU_NONE when none is hit.
MenuItem ir_menu_hit(int x, int y);
// Each page runs until a press in its top bar leaves it.
void ir_send_page(IrTouch &t);
void ir_recv_page(IrTouch &t);
// The Learn mode (0 the send table, 1 the receive table) is the caller's, and
// its mode button flips it.
void ir_learn_page(IrTouch &t, int &is_recv);
