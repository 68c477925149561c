// Does nothing when called: an empty body that touches no state.
void board_placeholder() {}
